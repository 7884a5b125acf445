// The live measurement: the sweep played on the OSS device and recorded
// in full duplex.
#pragma once

#include "options.h"
#include "sweep.h"

#include <vector>

// Plays settings.repeat sweeps on the play channel and returns the record
// channel (and the loopback channel, when asked) as the mean of the
// repeats. 0, or the status after the message: 64 when the measurement
// would need more memory than measurement_byte_limit allows, 65 when the
// device dropped samples, 69 when it cannot play and record together or
// will not run at the rate or in a 32-bit format, 70 when a request
// fails or the device hangs up.
int record_live(const measure_settings &settings, const sweep &s, std::vector<double> &record,
                std::vector<double> &loopback);
