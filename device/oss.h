/*
 * The OSS audio requests and sample formats the tools use. FreeBSD has
 * them in <sys/soundcard.h>; Linux's OSS header has no 32-bit formats, so
 * here the few that are needed are defined with FreeBSD's values and
 * FreeBSD's request encoding (only the device stand-in answers them on
 * Linux). Plain C: the stand-in includes it too.
 *
 * FIRLOAD_AFMT_F32_NE is defined only where the system has 32-bit float
 * samples: an older <sys/soundcard.h> gives those bits other meanings.
 */
#ifndef FIRLOAD_OSS_H
#define FIRLOAD_OSS_H

/* FreeBSD's _IOR: the size of the answer in bits 16-28, out in bit 30. */
#define FIRLOAD_IOR(group, number, type)                                                           \
	(0x40000000UL | ((sizeof(type) & 0x1fffUL) << 16) | ((group) << 8) | (number))

#if defined(__linux__) || !__has_include(<sys/soundcard.h>)
#define FIRLOAD_OSS_OWN 1
#define SNDCTL_DSP_HALT 0x20005000UL       /* _IO('P', 0) */
#define SNDCTL_DSP_SPEED 0xC0045002UL      /* _IOWR('P', 2, int) */
#define SNDCTL_DSP_SETFMT 0xC0045005UL     /* _IOWR('P', 5, int) */
#define SNDCTL_DSP_CHANNELS 0xC0045006UL   /* _IOWR('P', 6, int) */
#define SNDCTL_DSP_GETFMTS 0x4004500BUL    /* _IOR('P', 11, int) */
#define SNDCTL_DSP_GETCAPS 0x4004500FUL    /* _IOR('P', 15, int) */
#define SNDCTL_DSP_SETTRIGGER 0x80045010UL /* _IOW('P', 16, int) */
#define PCM_ENABLE_INPUT 0x00000001
#define PCM_ENABLE_OUTPUT 0x00000002
#define DSP_CAP_DUPLEX 0x00000100
#define DSP_CAP_TRIGGER 0x00001000
#define AFMT_S16_LE 0x00000010
#define AFMT_S32_LE 0x00001000
#define AFMT_S32_BE 0x00002000
/* Only the stand-in answers these here; FreeBSD's values. */
#define AFMT_F32_LE 0x10000000
#define AFMT_F32_BE 0x20000000
#else
#include <sys/soundcard.h>
#ifndef SNDCTL_DSP_CHANNELS
#define SNDCTL_DSP_CHANNELS SOUND_PCM_WRITE_CHANNELS
#endif
#ifndef SNDCTL_DSP_GETCAPS
#define SNDCTL_DSP_GETCAPS _IOR('P', 15, int)
#endif
#ifndef DSP_CAP_DUPLEX
#define DSP_CAP_DUPLEX 0x00000100
#endif
#ifndef DSP_CAP_TRIGGER
#define DSP_CAP_TRIGGER 0x00001000
#endif
#endif

/* The over- and underruns since the last time they were asked for: the
 * OSS 4 request, defined here where the header predates it. */
#if defined(FIRLOAD_OSS_OWN) || !defined(SNDCTL_DSP_GETERROR)
typedef struct audio_errinfo {
	int play_underruns;
	int rec_overruns;
	unsigned int play_ptradjust;
	unsigned int rec_ptradjust;
	int play_errorcount;
	int rec_errorcount;
	int play_lasterror;
	int rec_lasterror;
	long play_errorparm;
	long rec_errorparm;
	int filler[16];
} audio_errinfo;
#define SNDCTL_DSP_GETERROR FIRLOAD_IOR('P', 25, audio_errinfo)
#endif

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define FIRLOAD_AFMT_S32_NE AFMT_S32_BE
#ifdef AFMT_F32_BE
#define FIRLOAD_AFMT_F32_NE AFMT_F32_BE
#endif
#else
#define FIRLOAD_AFMT_S32_NE AFMT_S32_LE
#ifdef AFMT_F32_LE
#define FIRLOAD_AFMT_F32_NE AFMT_F32_LE
#endif
#endif

#endif
