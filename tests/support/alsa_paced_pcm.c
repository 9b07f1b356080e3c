/* A paced ALSA PCM for tests (external "ioplug" plugin).
 *
 * The file and null plugins never block: a capture thread on them reads ten
 * seconds in a few milliseconds and its queues grow without bound. This PCM
 * moves its hardware pointer at the nominal rate on the monotonic clock, and
 * its poll descriptor is a timerfd that ticks once a period while running.
 *
 * Capture reads the raw file <dir>/capture-<card>.raw from its start (silence
 * after its end, or with "loop 1" the file again); playback appends every
 * frame written to <dir>/playback-<card>.raw. The device never overruns or underruns: while
 * the reader is a whole buffer behind (capture) or nothing is queued
 * (playback) the clock waits, so the files hold exactly what was captured or
 * played. Each stream set up and closed adds a line to <dir>/pcm.log:
 * "open capture|playback <card> <rate>" and "close capture|playback <card>".
 *
 * Configuration:
 *   pcm_type.paced { lib "<path of this module>" }
 *   pcm.x { type paced  dir "<folder>"  card "<n>"  [loop 1] }
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
    snd_pcm_ioplug_t io;
    char path[PATH_MAX];
    char logPath[PATH_MAX];
    char card[32];
    int setUp;
    int loop;  /* capture: the file starts again at its end */
    FILE* file;
    int running;
    uint64_t startNs;  /* clock origin of the running stream */
    uint64_t stall;    /* frames the clock waited for the application */
    uint64_t hw;       /* frames moved by the device since prepare */
    uint64_t appl;     /* frames moved by the application since prepare */
} paced_t;

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static void arm_timer(paced_t* p, int on) {
    struct itimerspec it;
    memset(&it, 0, sizeof it);
    if (on) {
        uint64_t ns = (uint64_t)p->io.period_size * 1000000000ull / p->io.rate;
        if (ns == 0) ns = 1000000;
        it.it_interval.tv_sec = (time_t)(ns / 1000000000ull);
        it.it_interval.tv_nsec = (long)(ns % 1000000000ull);
        it.it_value = it.it_interval;
    }
    timerfd_settime(p->io.poll_fd, 0, &it, NULL);
}

/* Moves the device pointer to where the clock says, within what the
 * application allows; each step stays below one buffer so that ioplug's
 * wrap at the buffer size reads it right. */
static void advance(paced_t* p) {
    if (!p->running || p->io.rate == 0) return;
    uint64_t clock = (now_ns() - p->startNs) * p->io.rate / 1000000000ull;
    uint64_t want = clock > p->stall ? clock - p->stall : 0;
    uint64_t limit = p->io.stream == SND_PCM_STREAM_PLAYBACK ? p->appl : p->appl + p->io.buffer_size - 1;
    if (limit > p->hw + p->io.buffer_size - 1) limit = p->hw + p->io.buffer_size - 1;
    if (want > limit) {
        p->stall += want - limit;
        want = limit;
    }
    if (want > p->hw) p->hw = want;
}

static const char* stream_name(const snd_pcm_ioplug_t* io) {
    return io->stream == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture";
}

static void log_line(const paced_t* p, const char* what, int rate) {
    FILE* f = fopen(p->logPath, "a");
    if (!f) return;
    if (rate > 0) fprintf(f, "%s %s %s %d\n", what, stream_name(&p->io), p->card, rate);
    else fprintf(f, "%s %s %s\n", what, stream_name(&p->io), p->card);
    fclose(f);
}

static int paced_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params) {
    paced_t* p = io->private_data;
    unsigned int rate = io->rate;
    snd_pcm_hw_params_get_rate(params, &rate, NULL);
    if (!p->setUp) log_line(p, "open", (int)rate);
    p->setUp = 1;
    return 0;
}

static int paced_start(snd_pcm_ioplug_t* io) {
    paced_t* p = io->private_data;
    p->running = 1;
    p->startNs = now_ns();
    p->stall = 0;  /* playback may hold frames written before the start */
    arm_timer(p, 1);
    return 0;
}

static int paced_stop(snd_pcm_ioplug_t* io) {
    paced_t* p = io->private_data;
    p->running = 0;
    arm_timer(p, 0);
    return 0;
}

static int paced_prepare(snd_pcm_ioplug_t* io) {
    paced_t* p = io->private_data;
    p->running = 0;
    arm_timer(p, 0);
    p->hw = 0;
    p->appl = 0;
    p->stall = 0;
    return 0;
}

static snd_pcm_sframes_t paced_pointer(snd_pcm_ioplug_t* io) {
    paced_t* p = io->private_data;
    advance(p);
    return (snd_pcm_sframes_t)(p->hw % io->buffer_size);
}

static snd_pcm_sframes_t paced_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    paced_t* p = io->private_data;
    size_t frameBytes = (size_t)snd_pcm_format_physical_width(io->format) / 8 * io->channels;
    char* buf = (char*)areas[0].addr + (areas[0].first + offset * areas[0].step) / 8;
    size_t bytes = size * frameBytes;
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        if (p->file && fwrite(buf, 1, bytes, p->file) != bytes) return -EIO;
        if (p->file) fflush(p->file);
    } else {
        size_t got = p->file ? fread(buf, 1, bytes, p->file) : 0;
        while (p->loop && p->file && got < bytes) {
            size_t more;
            rewind(p->file);
            more = fread(buf + got, 1, bytes - got, p->file);
            if (more == 0) break; /* an empty file stays silent */
            got += more;
        }
        if (got < bytes) snd_pcm_format_set_silence(io->format, buf + got, (unsigned)((bytes - got) * 8 /
                                                    (unsigned)snd_pcm_format_physical_width(io->format)));
    }
    p->appl += size;
    return (snd_pcm_sframes_t)size;
}

static int paced_drain(snd_pcm_ioplug_t* io) {
    (void)io; /* every frame written is in the file already */
    return 0;
}

static int paced_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                              unsigned short* revents) {
    paced_t* p = io->private_data;
    uint64_t ticks;
    if (nfds != 1) return -EINVAL;
    if (pfd[0].revents & POLLIN) {
        if (read(io->poll_fd, &ticks, sizeof ticks) < 0) { /* nothing pending */ }
    }
    advance(p);
    snd_pcm_uframes_t avail = io->stream == SND_PCM_STREAM_PLAYBACK
                                  ? (snd_pcm_uframes_t)(io->buffer_size - (p->appl - p->hw))
                                  : (snd_pcm_uframes_t)(p->hw - p->appl);
    *revents = 0;
    if (avail >= io->period_size || !p->running)
        *revents = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
    return 0;
}

static int paced_close(snd_pcm_ioplug_t* io) {
    paced_t* p = io->private_data;
    if (p->setUp) log_line(p, "close", 0);
    if (p->file) fclose(p->file);
    if (io->poll_fd >= 0) close(io->poll_fd);
    free(p);
    return 0;
}

static const snd_pcm_ioplug_callback_t paced_callbacks = {
    .start = paced_start,
    .stop = paced_stop,
    .pointer = paced_pointer,
    .transfer = paced_transfer,
    .close = paced_close,
    .prepare = paced_prepare,
    .hw_params = paced_hw_params,
    .drain = paced_drain,
    .poll_revents = paced_poll_revents,
};

static int set_constraints(snd_pcm_ioplug_t* io) {
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 1 << 22)) < 0) return err;
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(paced) {
    snd_config_iterator_t i, next;
    const char* dir = NULL;
    const char* card = "0";
    long loop = 0;
    paced_t* p;
    int err;
    (void)root;

    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
        if (strcmp(id, "dir") == 0) {
            if (snd_config_get_string(n, &dir) < 0) return -EINVAL;
            continue;
        }
        if (strcmp(id, "card") == 0) {
            if (snd_config_get_string(n, &card) < 0) {
                long v;
                static char num[32];
                if (snd_config_get_integer(n, &v) < 0) return -EINVAL;
                snprintf(num, sizeof num, "%ld", v);
                card = num;
            }
            continue;
        }
        if (strcmp(id, "loop") == 0) {
            if (snd_config_get_integer(n, &loop) < 0) return -EINVAL;
            continue;
        }
        SNDERR("Unknown field %s", id);
        return -EINVAL;
    }
    if (!dir) {
        SNDERR("paced: no dir");
        return -EINVAL;
    }

    p = calloc(1, sizeof *p);
    if (!p) return -ENOMEM;
    snprintf(p->card, sizeof p->card, "%s", card);
    p->loop = loop != 0;
    snprintf(p->logPath, sizeof p->logPath, "%s/pcm.log", dir);
    snprintf(p->path, sizeof p->path, "%s/%s-%s.raw", dir, stream == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture",
             card);
    p->file = fopen(p->path, stream == SND_PCM_STREAM_PLAYBACK ? "ab" : "rb");
    if (!p->file && stream == SND_PCM_STREAM_PLAYBACK) {
        free(p);
        return -ENOENT;
    }
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "paced test PCM";
    p->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
    p->io.poll_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    p->io.poll_events = POLLIN;
    p->io.mmap_rw = 0;
    p->io.callback = &paced_callbacks;
    p->io.private_data = p;
    if (p->io.poll_fd < 0) {
        err = -errno;
        if (p->file) fclose(p->file);
        free(p);
        return err;
    }
    err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) {
        if (p->file) fclose(p->file);
        close(p->io.poll_fd);
        free(p);
        return err;
    }
    if ((err = set_constraints(&p->io)) < 0) {
        snd_pcm_ioplug_delete(&p->io);
        return err;
    }
    *pcmp = p->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(paced);
