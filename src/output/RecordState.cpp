// MP4 recorder: start, the writer thread, the one stop, supervision of the
// disk and the FAT32 split.
//
// Files are fragmented MP4 (a fragment at each key frame, the track
// descriptions written with the header): whatever reached the disk stays
// playable when the disk is pulled or the power fails, which a plain MP4
// (index only in the trailer) does not.
#include "RecordState.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DevicePath.h"
#include "Globals.h"
#include "MediaState.h"
#include "MonotonicClock.h"
#include "MppEncoder.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "QtNotify.h"
#include "RtmpState.h"
#include "ShellRelayClient.h"
#include "StoredFile.h"

namespace {

constexpr int kWriterCpuMask = 48;   // CPUs 4 and 5
constexpr int kCheckerCpuMask = 4;   // CPU 2
constexpr AVRational kVideoTimeBase{1, 90000};
constexpr int kAudioRate = 44100;
// AudioSpecificConfig of the AAC encoder's frames: LC, 44.1 kHz, stereo.
constexpr uint8_t kAacConfig[2] = {0x12, 0x10};
const char* kUsbPresence = "/sys/bus/usb/devices/1-1/";

// Bytes of an ADTS header at d (7, or 9 with a CRC), 0 when d is not one.
size_t adts_header_length(const uint8_t* d, size_t n) {
    if (n < 7 || d[0] != 0xFF || (d[1] & 0xF6) != 0xF0) return 0;
    size_t len = (d[1] & 0x01) ? 7 : 9;
    return len < n ? len : 0;
}

// Samples of one audio message: an ADTS frame holds 1 to 4 AAC frames of
// 1024 samples.
uint32_t audio_samples(const msgRecord& m) {
    if (!adts_header_length(m.data[0], m.size[0])) return 1024;
    return 1024u * ((m.data[0][6] & 3u) + 1);
}

uint64_t split_bytes_setting() {
    // Lowered only by tests, so a split happens within seconds.
    const char* v = getenv("RECORD_SPLIT_BYTES");
    if (v && *v) {
        char* end = nullptr;
        unsigned long long b = strtoull(v, &end, 10);
        if (end && *end == '\0' && b > 0) return b;
    }
    return RECORD_SPLIT_BYTES_DEFAULT;
}

bool path_exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// fdatasync of fd; 0, or the error as a negative errno.
int sync_data(int fd) {
    if (fd < 0) return 0;
    while (fdatasync(fd) != 0)
        if (errno != EINTR) return -errno;
    return 0;
}

// The written file again, only to sync it: a regular file only (a FIFO
// must not gain a reader), never blocking.
int open_for_sync(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

}  // namespace

// One recording file and its writer's state. Nothing here is shared with
// another file: a writer that outlives its stop (a disk that stopped taking
// writes) keeps the file to the end, and the last owner frees it.
struct RecordFile {
    RecordFile() = default;
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;
    ~RecordFile() {
        if (inCtx) avformat_close_input(&inCtx);
        if (outCtx) {
            if (!(outCtx->oformat->flags & AVFMT_NOFILE)) avio_closep(&outCtx->pb);
            avformat_free_context(outCtx);
        }
        if (syncFd >= 0) close(syncFd);
    }
    std::string path, dir;  // the file and its disk (device-root paths)
    AVFormatContext* inCtx = nullptr;
    AVFormatContext* outCtx = nullptr;
    AVStream* videoStream = nullptr;
    AVStream* audioStream = nullptr;
    int syncFd = -1;                  // for fdatasync; -1 when not a regular file
    std::atomic<uint8_t> run{1};      // 0: write what is queued and the trailer, then end
    std::atomic<uint8_t> abandon{0};  // 1: the disk is gone: write nothing more
    // 1: its stop stopped waiting for it: it takes nothing more from the
    // recorder's queue (set under the queue lock).
    std::atomic<uint8_t> left{0};
    std::atomic<uint8_t> done{0};
    std::atomic<int> writeError{0};   // the first write error; the file takes nothing after it
    // The worker's: the file's writer thread.
    pthread_t writer{};
    bool writerStarted = false;
    // The supervision's: the file system (0 not asked yet, 1 FAT, 2 other),
    // and a split asked for.
    uint8_t fat = 0;
    bool splitAsked = false;
};

struct WriterStart {
    RecordState* rec;
    std::shared_ptr<RecordFile> file;
};

msgRecord::msgRecord(const uint8_t* bytes, uint32_t len, ::RecordType type, bool key)
    : RecordType((uint32_t)type), keyFrame(key ? 1 : 0) {
    data[0] = static_cast<uint8_t*>(av_malloc((size_t)len + AV_INPUT_BUFFER_PADDING_SIZE));
    if (data[0]) {
        memcpy(data[0], bytes, len);
        memset(data[0] + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        size[0] = len;
    }
}

msgRecord::~msgRecord() { av_free(data[0]); }

void* run_record(void* arg) {
    std::unique_ptr<WriterStart> w(static_cast<WriterStart*>(arg));
    w->rec->writerLoop(w->file);
    return nullptr;
}

void* run_checkSize(void* arg) {
    static_cast<RecordState*>(arg)->checkerLoop();
    return nullptr;
}

RecordState::RecordState() : splitBytes(split_bytes_setting()), audioClock_(kAudioRate) {
    snprintf(record_save_usb_dir, sizeof record_save_usb_dir, "%s", device_path("/media/usb0").c_str());
    checkerRun_ = 1;
    checkerStarted_ = pthread_create(&checker_, nullptr, run_checkSize, this) == 0;
}

RecordState::~RecordState() {
    checkerRun_ = 0;
    checkerWake_.wake();
    // The checker's calls are bounded (the relay's bound, no file calls).
    if (checkerStarted_) {
        if (wait_until(Deadline::in_ms_unclipped(RECORD_END_WAIT_MS), [&] { return checkerEnded_.load() != 0; })) {
            pthread_join(checker_, nullptr);  // it has returned: no wait
        } else {
            orvx_printf("record checker still busy at the end: left running\r\n");
            pthread_detach(checker_);
        }
    }
    stop_recording(RecordStop::DiskGone, Deadline::in_ms_unclipped(RECORD_END_WAIT_MS));
    clearQueue();
}

struct RecordWorker::Core {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<std::shared_ptr<RecordJob>> queue;
    bool quit = false;
    bool running = false;  // a job is being run
    bool ended = false;    // the thread is through with its loop
    pthread_t thread{};
};

RecordWorker::RecordWorker() : core_(std::make_shared<Core>()) {
    std::shared_ptr<Core>* arg = new std::shared_ptr<Core>(core_);
    int r = pthread_create(
        &core_->thread, nullptr,
        [](void* a) -> void* {
            std::unique_ptr<std::shared_ptr<Core>> c(static_cast<std::shared_ptr<Core>*>(a));
            loop(*c);
            return nullptr;
        },
        arg);
    if (r != 0) {
        delete arg;
        orvx_printf("record worker not started: %d\r\n", r);
        core_->quit = true;
    }
}

RecordWorker::~RecordWorker() {
    bool started;
    {
        std::lock_guard<std::mutex> l(core_->lock);
        started = !core_->quit;
        core_->quit = true;
        // Nobody waits for what need not run any more.
        for (auto& job : core_->queue)
            if (!job->mustRun) job->givenUp = true;
    }
    core_->cv.notify_all();
    if (!started) return;
    Deadline end = Deadline::in_ms_unclipped(RECORD_END_WAIT_MS);
    bool ended;
    {
        std::unique_lock<std::mutex> l(core_->lock);
        auto until = std::chrono::steady_clock::time_point(std::chrono::microseconds(end.at_us()));
        ended = core_->cv.wait_until(l, until, [&] { return core_->ended; });
    }
    if (ended) {
        pthread_join(core_->thread, nullptr);  // it has left its loop: no wait
    } else {
        // A disk that holds a job keeps the worker; its queue and lock are
        // its own (shared), so it ends on its own when the disk lets it go.
        orvx_printf("record worker still busy after %d ms at the end: left running\r\n", RECORD_END_WAIT_MS);
        pthread_detach(core_->thread);
    }
}

std::shared_ptr<RecordJob> RecordWorker::post(std::function<void(RecordJob&)> fn, bool mustRun) {
    auto job = std::make_shared<RecordJob>();
    job->fn = std::move(fn);
    job->mustRun = mustRun;
    {
        std::lock_guard<std::mutex> l(core_->lock);
        core_->queue.push_back(job);
    }
    core_->cv.notify_all();
    return job;
}

RecordWorker::Waited RecordWorker::wait(const std::shared_ptr<RecordJob>& job, const Deadline& deadline) {
    auto until = std::chrono::steady_clock::time_point(std::chrono::microseconds(deadline.at_us()));
    std::unique_lock<std::mutex> l(core_->lock);
    while (!job->done) {
        if (deadline.passed()) {
            // Past its commit a job touches no disk and cannot be undone:
            // its caller takes the outcome as decided.
            if (job->committing) return Waited::Committed;
            job->givenUp = true;
            return Waited::GivenUp;
        }
        core_->cv.wait_until(l, until);
    }
    return Waited::Ran;
}

bool RecordWorker::commit(RecordJob& job) {
    std::lock_guard<std::mutex> l(core_->lock);
    if (job.givenUp) return false;
    job.committing = true;
    return true;
}

bool RecordWorker::idle() {
    std::lock_guard<std::mutex> l(core_->lock);
    return !core_->running && core_->queue.empty();
}

void RecordWorker::loop(std::shared_ptr<Core> core) {
    thread_start_log("run_recordDisk");
    std::unique_lock<std::mutex> l(core->lock);
    for (;;) {
        core->cv.wait(l, [&] { return core->quit || !core->queue.empty(); });
        if (core->queue.empty()) {  // quit, and nothing left to run
            core->ended = true;
            core->cv.notify_all();
            return;
        }
        std::shared_ptr<RecordJob> job = core->queue.front();
        core->queue.pop_front();
        if (!job->givenUp || job->mustRun) {
            core->running = true;
            l.unlock();
            job->fn(*job);
            l.lock();
            core->running = false;
        }
        job->done = true;
        core->cv.notify_all();
    }
}

uint64_t RecordState::getTimestamp() {
    int64_t us = monotonic_us() - startUs_;
    return us > 0 ? (uint64_t)us : 0;
}

namespace {
bool starts_group(const msgRecord* m) { return m->RecordType == RECORD_TYPE_VIDEO && m->keyFrame; }
}  // namespace

int RecordState::write_record_frame(const uint8_t* data, int size, RecordType type, bool keyFrame) {
    if (recording.load() != 1 || !data || size <= 0) return 0;
    if (type != RECORD_TYPE_VIDEO && type != RECORD_TYPE_AUDIO) return 0;
    msgRecord* m = new msgRecord(data, (uint32_t)size, type, type == RECORD_TYPE_VIDEO && keyFrame);
    if (!m->data[0]) {
        delete m;
        return 0;
    }
    std::lock_guard<std::mutex> l(queueLock);
    // A stop clears the flag before it empties the queue under this lock:
    // looking again here keeps a frame from landing after that emptying.
    if (recording.load() != 1) {
        delete m;
        return 0;
    }
    const uint64_t now = getTimestamp();
    if (type == RECORD_TYPE_AUDIO) {
        audioClock_.add(audioClock_.samplesAt((int64_t)now), audio_samples(*m));
        audioHeld_.push_back(m);
    } else {
        if (keyFrame && firstPictureUs_ < 0) firstPictureUs_ = (int64_t)now;
        m->time = (double)now / 1000000.0;
        pushLocked(m);
        audioClock_.tick(audioClock_.samplesAt((int64_t)now));
    }
    queueSettledAudio();
    return 0;
}

// Bounded: a writer held by its disk costs whole groups of pictures, not
// the device's memory.
void RecordState::pushLocked(msgRecord* m) {
    if (packetQueue.empty()) queuedBytes_ = 0;  // whoever emptied it
    uint32_t bytes = m->size[0];
    size_t before = packetQueue.size();
    size_t dropped = gop_queue_push(
        packetQueue, m, queuedBytes_ >= queueLimitBytes.load(), queueDrop_, starts_group,
        [this](const msgRecord* d) { queuedBytes_ -= d->size[0]; }, "record queue");
    // Whether m itself went: the queue grew by one less than it lost.
    if (packetQueue.size() + dropped == before + 1) queuedBytes_ += bytes;
}

void RecordState::queueSettledAudio() {
    int64_t start;
    while (!audioHeld_.empty() && audioClock_.next(&start)) {
        msgRecord* m = audioHeld_.front();
        audioHeld_.pop_front();
        if (firstPictureUs_ >= 0 && start + audio_samples(*m) <= audioClock_.samplesAt(firstPictureUs_)) {
            delete m;  // a file starts on its first picture
            continue;
        }
        // The writer truncates time x rate: half a sample keeps it on this one.
        m->time = ((double)start + 0.5) / kAudioRate;
        pushLocked(m);
    }
}

void RecordState::clearQueueLocked() {
    for (msgRecord* m : packetQueue) delete m;
    packetQueue.clear();
    queuedBytes_ = 0;
    queueDrop_ = GopDropState();
    for (msgRecord* m : audioHeld_) delete m;
    audioHeld_.clear();
    audioClock_.reset();
    firstPictureUs_ = -1;
}

void RecordState::clearQueue() {
    std::lock_guard<std::mutex> l(queueLock);
    clearQueueLocked();
}

namespace {
// A recording file of this recorder's naming that holds nothing: what an
// open cut short leaves (the process ended while the disk held the open).
bool empty_recording(const std::string& dir, const std::string& name) {
    // "record_" and the second's 14 digits, anything (a number, a part), ".mp4".
    if (name.size() < 25 || name.compare(0, 7, "record_") != 0 || name.compare(name.size() - 4, 4, ".mp4") != 0)
        return false;
    for (size_t i = 7; i < 21; ++i)
        if (!isdigit((unsigned char)name[i])) return false;
    struct stat st;
    return lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

void remove_empty_recordings(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> empty;
    while (struct dirent* e = readdir(d))
        if (empty_recording(dir, e->d_name)) empty.push_back(e->d_name);
    closedir(d);
    for (const std::string& name : empty)
        if (unlink((dir + "/" + name).c_str()) == 0) orvx_printf("record %s is empty: removed\r\n", name.c_str());
}
}  // namespace

namespace {
void tell_recording_lost(bool back);
}  // namespace

int RecordState::chooseOnWorker() {
    if (file_ || recording.load()) return 0;  // a running recording keeps its disk
    std::lock_guard<std::mutex> l(diskLock_);
    if (get_saved_dir_for_record() != 0) return -1;
    int ok = check_is_usb_disk_ok_for_record();
    // No recording is open here, so an empty file is none of ours in the making.
    if (ok == 0) remove_empty_recordings(record_save_usb_dir);
    return ok;
}

int RecordState::choose_disk(const Deadline& deadline) {
    auto result = std::make_shared<std::atomic<int>>(-1);
    auto job = worker_.post([this, result](RecordJob&) { *result = chooseOnWorker(); }, false);
    if (worker_.wait(job, deadline) != RecordWorker::Waited::Ran) {
        orvx_printf("record: the disk was not chosen in time: no disk\r\n");
        return -1;
    }
    return result->load();
}

uint8_t RecordState::init_record_streamer(const Deadline& deadline) {
    auto result = std::make_shared<std::atomic<uint8_t>>(0);
    auto job = worker_.post([this, result](RecordJob& j) { *result = file_ ? 1 : openNext(&j); }, false);
    switch (worker_.wait(job, deadline)) {
        case RecordWorker::Waited::Ran:
            return result->load();
        case RecordWorker::Waited::Committed:
            return 1;  // the file is open: past its commit a start is not undone
        case RecordWorker::Waited::GivenUp:
            break;
    }
    orvx_printf("record: the file was not opened in time: the start fails\r\n");
    return 0;
}

void RecordState::start_later(const char* failText) {
    worker_.post(
        [this, failText](RecordJob& j) {
            if (!cmdInfo.recordFlag.load() || chooseOnWorker() != 0 || file_) return;
            if (!openNext(&j) && cmdInfo.recordFlag.load()) orvx_printf("%s", failText);
        },
        false);
}

int RecordState::startOnWorker(RecordJob& job, uint32_t gen, bool answered) {
    // A stop that came after this start, or a start given up, wins; only a
    // failure of the start that is still the latest command clears the flag.
    // A start that was answered before it ran (queued behind earlier work)
    // and then fails is told to the UI as a recording that stopped unasked.
    auto failed = [&](int result) {
        if (commandGen_.load() == gen && cmdInfo.recordFlag.exchange(0) && answered) {
            orvx_printf("record start queued earlier failed: the UI is told\r\n");
            tell_recording_lost(false);
        }
        return result;
    };
    if (!cmdInfo.recordFlag.load()) return 0;
    if (file_) return 1;
    if (chooseOnWorker() != 0) return failed(0);
    // The output controller must run (its parameters, its first phase).
    wait_until(
        Deadline::in_ms_unclipped(RECORD_START_OUTPUT_WAIT_MS),
        [&] {
            return rtmp_Main.streamState.load() == 3 || commandGen_.load() != gen || !cmdInfo.recordFlag.load();
        },
        100 * 1000);
    if (rtmp_Main.streamState.load() != 3) {
        orvx_printf("record start: the output did not run in time\r\n");
        return failed(-1);
    }
    bool unwanted = false;
    if (!openNext(&job, &unwanted)) {
        if (unwanted) return 0;
        orvx_printf("init record faild\r\n");
        return failed(0);
    }
    orvx_printf("init record succeed\r\n");
    return 1;
}

bool RecordState::command_start(const Deadline& deadline) {
    // A recording that runs (or is asked for) keeps its disk and its split count.
    if (cmdInfo.recordFlag.load() || recording.load()) return true;
    single_file_too_big_flag = 0;
    bool busy = !worker_.idle();
    uint32_t gen = ++commandGen_;
    cmdInfo.recordFlag = 1;
    auto result = std::make_shared<std::atomic<int>>(0);
    auto job =
        worker_.post([this, result, gen, busy](RecordJob& j) { *result = startOnWorker(j, gen, busy); }, false);
    if (busy) {
        orvx_printf("record start queued behind the recorder's work\r\n");
        return true;
    }
    switch (worker_.wait(job, deadline)) {
        case RecordWorker::Waited::Ran:
            return result->load() >= 0;
        case RecordWorker::Waited::Committed:
            return true;
        case RecordWorker::Waited::GivenUp:
            break;
    }
    // Undone: a start that is running stops waiting and removes what it opened.
    ++commandGen_;
    cmdInfo.recordFlag = 0;
    orvx_printf("record start not done in time: answered as failed\r\n");
    return false;
}

bool RecordState::command_stop(const Deadline& deadline) {
    if (!cmdInfo.recordFlag.load()) return true;
    single_file_too_big_flag = 0;
    bool busy = !worker_.idle();
    ++commandGen_;
    cmdInfo.recordFlag = 0;
    claim();
    // The answer waits for the file's end, never for the remount.
    auto job = postFinish(RecordStop::Trailer, true, true);
    if (busy) return true;
    if (worker_.wait(job, deadline) == RecordWorker::Waited::GivenUp)
        orvx_printf("record stop: the disk holds the file: answered, the file is finished when the disk lets it\r\n");
    // The recording has stopped either way: nothing more is taken.
    return true;
}

uint8_t RecordState::state_for_ui() {
    // What runs: a start still queued or waiting for its file is no recording.
    return recording.load();
}

bool RecordState::addVideoStream(RecordFile& f) {
    AVStream* st = avformat_new_stream(f.outCtx, nullptr);
    if (!st) {
        orvx_printf("Failed allocating output video stream!\n");
        return false;
    }
    f.videoStream = st;
    // The stream being recorded describes itself best: the programme
    // encoder's own SPS and PPS and size. The start file is only a fallback:
    // it is written once per run (stale after an output change) and not at
    // all in the raw NDI modes.
    std::vector<uint8_t> header;
    MediaState* src = rtmp_Main.source.load();
    uint32_t w = 0, h = 0;
    if (src) {
        pthread_mutex_lock(&src->mppEncData.lock);
        w = src->mppEncData.width;
        h = src->mppEncData.height;
        pthread_mutex_unlock(&src->mppEncData.lock);
    }
    if (src && w && h && programme_encoder_header(&header)) {
        AVCodecParameters* par = st->codecpar;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = AV_CODEC_ID_H264;
        par->width = (int)w;
        par->height = (int)h;
        par->format = AV_PIX_FMT_YUV420P;
        par->extradata = static_cast<uint8_t*>(av_mallocz(header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata) return false;
        memcpy(par->extradata, header.data(), header.size());
        par->extradata_size = (int)header.size();
    } else {
        int r = avformat_open_input(&f.inCtx, H264_PARAM_FILE, nullptr, nullptr);
        if (r < 0) {
            orvx_printf("Could not open input file '%s' %d", H264_PARAM_FILE, r);
            return false;
        }
        if (avformat_find_stream_info(f.inCtx, nullptr) < 0 || f.inCtx->nb_streams < 1) {
            orvx_printf("Failed to retrieve input stream information");
            return false;
        }
        if (avcodec_parameters_copy(st->codecpar, f.inCtx->streams[0]->codecpar) < 0) {
            orvx_printf("Fail to copy context from out stream to input stream!\n");
            return false;
        }
    }
    st->codecpar->codec_tag = 0;
    st->time_base = kVideoTimeBase;
    return true;
}

bool RecordState::openOutput(RecordFile& f, const std::string& path) {
    if (avformat_alloc_output_context2(&f.outCtx, nullptr, "mp4", path.c_str()) < 0 || !f.outCtx) {
        orvx_printf("Could not create output context\n");
        return false;
    }
    if (!addVideoStream(f)) return false;
    AVStream* a = avformat_new_stream(f.outCtx, nullptr);
    if (!a) {
        orvx_printf("Failed allocating output audio stream!\n");
        return false;
    }
    f.audioStream = a;
    AVCodecParameters* par = a->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->sample_rate = kAudioRate;
    av_channel_layout_default(&par->ch_layout, 2);
    par->frame_size = 1024;
    // The audio arrives as ADTS frames; the writer strips their headers and
    // the track states their configuration itself.
    par->extradata = static_cast<uint8_t*>(av_mallocz(sizeof kAacConfig + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return false;
    memcpy(par->extradata, kAacConfig, sizeof kAacConfig);
    par->extradata_size = sizeof kAacConfig;
    a->time_base = AVRational{1, kAudioRate};

    if (!(f.outCtx->oformat->flags & AVFMT_NOFILE) && avio_open(&f.outCtx->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
        orvx_printf("Could not open output URL '%s'", path.c_str());
        return false;
    }
    AVDictionary* opts = nullptr;
    // The index goes out with the header: a delayed one waits for every
    // track to have a sample, and a silent audio track would then keep the
    // whole recording in memory until its trailer.
    av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    int r = avformat_write_header(f.outCtx, &opts);
    av_dict_free(&opts);
    if (r < 0) {
        orvx_printf("Could not write the record header %d\n", r);
        return false;
    }
    // A pulled disk keeps what was synced: the file's name now, its data at
    // each fragment (the writer).
    f.syncFd = open_for_sync(path);
    if (f.syncFd >= 0) sync_folder_of(path);
    return true;
}

namespace {
// D0 03 01: the disk is there (for a UI told that the recording lost it).
void tell_disk_back() {
    if (path_exists(device_path(kUsbPresence))) SendRightStatus(PILOT_OK_USB_DISK_INSERTED);
}

// A recording that ended by itself with its disk still there: the UI learns
// it the one way it knows, D0 03 00 (the disk lost to the recording), and
// with back at once that the disk is there.
void tell_recording_lost(bool back) {
    SendErrorStatus(PILOT_ERR_USB_DISK_REMOVED, 0);
    if (back) tell_disk_back();
}

// A file that never got a picture is no recording: it is removed.
void remove_file(AVFormatContext* out, const std::string& path) {
    if (out && !(out->oformat->flags & AVFMT_NOFILE)) avio_closep(&out->pb);
    if (unlink(path.c_str()) == 0) orvx_printf("record %s holds no picture: removed\r\n", path.c_str());
}
}  // namespace

uint8_t RecordState::openNext(RecordJob* job, bool* unwanted) {
    save_file_name[0] = '\0';
    // The UI names the last recording made: the name is published once its
    // file is open, so a start that comes to nothing (or hangs in its open)
    // leaves the name as it was.
    std::string before = record_file_name();
    const bool firstPart = single_file_too_big_flag.load() == 0;
    if (!firstPart) {
        if (before.size() < 4) return 0;
        snprintf(save_file_name, sizeof save_file_name, "%s_part%d.mp4", before.substr(0, before.size() - 4).c_str(),
                 single_file_too_big_flag.load() + 1);
    } else {
        std::lock_guard<std::mutex> l(diskLock_);
        if (get_record_file_name(save_file_name) != 0) {
            orvx_printf("get record save file name error\n");
            return 0;
        }
    }
    std::shared_ptr<RecordFile> f = std::make_shared<RecordFile>();
    f->path = device_path(save_file_name);
    {
        std::lock_guard<std::mutex> l(diskLock_);
        f->dir = record_save_usb_dir;
    }
    if (!openOutput(*f, f->path)) {
        bool opened = f->outCtx && f->outCtx->pb;
        if (opened) remove_file(f->outCtx, f->path);  // nothing playable in it
        return 0;
    }
    bool wanted;
    {
        std::lock_guard<std::mutex> s(stateLock_);
        // A caller that gave up was told the start failed; a stop since the
        // start was asked for wins.
        wanted = (!job || worker_.commit(*job)) && cmdInfo.recordFlag.load();
        if (wanted) {
            {
                // Nothing of an earlier recording; the time base is read with the queue.
                std::lock_guard<std::mutex> q(queueLock);
                clearQueueLocked();
                startUs_ = monotonic_us();
            }
            file_ = f;
            writeFailed_ = 0;
            if (firstPart) set_record_file_name(save_file_name);
            recording = 1;
        }
    }
    if (!wanted) {
        orvx_printf("record start given up: %s closed\r\n", save_file_name);
        remove_file(f->outCtx, f->path);
        if (unwanted) *unwanted = true;
        return 0;
    }
    checkerWake_.wake();
    WriterStart* w = new WriterStart{this, f};
    if (pthread_create(&f->writer, nullptr, run_record, w) != 0) {
        delete w;
        claim(f.get());
        finish(f, RecordStop::DiskGone);
        return 0;
    }
    f->writerStarted = true;
    // The file starts on a key frame: ask for one now, drop video until it.
    MediaState* src = rtmp_Main.source.load();
    if (src) setIdrNext(&src->mppEncData);
    orvx_printf("record init finish\r\n");
    return 1;
}

void RecordState::writerLoop(const std::shared_ptr<RecordFile>& file) {
    thread_start_log_and_pin("run_record", kWriterCpuMask);
    RecordFile& f = *file;
    bool seenKey = false;
    int64_t last[2] = {INT64_MIN, INT64_MIN};
    // Each stream's newest packet waits for the next one, whose time gives it
    // its real duration: a fragment ends at its last packet's time plus its
    // duration, and a nominal duration longer than the real gap (packets in a
    // burst, or faster than 30 pictures a second) put the next fragment's
    // start after its first packet, so times went backwards in the file.
    AVPacket* held[2] = {nullptr, nullptr};
    int pictures = 0;  // video packets the muxer took
    // The first write error ends writing to this file: one log line, and the
    // supervision stops the recording.
    auto failed = [&](int err) {
        if (f.writeError.exchange(err) != 0) return;
        orvx_printf("record write error %d: the recording stops\r\n", err);
        if (!f.left.load()) writeFailed_ = 1;
    };
    auto write = [&](AVPacket* pkt) {
        // A key picture starts a fragment: the muxer has just written the
        // one before it, which is made durable now.
        bool video = pkt->stream_index == f.videoStream->index;
        bool fragmentDone = video && (pkt->flags & AV_PKT_FLAG_KEY);
        // Written as it comes, not interleaved: an audio track that stays
        // silent must not hold the video back in memory.
        int r = av_write_frame(f.outCtx, pkt);
        avio_flush(f.outCtx->pb);
        av_packet_free(&pkt);
        if (f.outCtx->pb->error < 0) {
            failed(f.outCtx->pb->error);
        } else if (r < 0) {
            orvx_printf("Error muxing packet %d\n", r);  // this packet only: the recording goes on
        } else {
            if (video) ++pictures;
            if (fragmentDone && (r = sync_data(f.syncFd)) < 0) failed(r);
        }
    };
    while (!f.abandon.load() && !f.left.load()) {
        msgRecord* m = nullptr;
        {
            std::lock_guard<std::mutex> l(queueLock);
            if (f.left.load()) break;  // the queue is the next file's now
            if (!packetQueue.empty()) {
                m = packetQueue.front();
                packetQueue.pop_front();
                queuedBytes_ -= m->size[0];
            }
        }
        if (!m) {
            if (!f.run.load()) break;  // stopped and drained
            usleep(2000);
            continue;
        }
        bool video = m->RecordType == RECORD_TYPE_VIDEO;
        if (video && m->keyFrame) seenKey = true;
        size_t skip = video ? 0 : adts_header_length(m->data[0], m->size[0]);
        if (seenKey && !f.writeError.load()) {
            AVStream* st = video ? f.videoStream : f.audioStream;
            AVPacket* pkt = av_packet_alloc();
            // The packet takes over the message's bytes: the muxer may keep
            // them after the message is gone.
            if (pkt && av_packet_from_data(pkt, m->data[0], (int)m->size[0]) == 0) {
                m->data[0] = nullptr;
                pkt->data += skip;
                pkt->size -= (int)skip;
                int64_t ts = (int64_t)(m->time * st->time_base.den / st->time_base.num);
                int64_t& prev = last[video ? 0 : 1];
                if (ts <= prev) ts = prev + 1;  // strictly increasing per stream
                prev = ts;
                pkt->pts = pkt->dts = ts;
                // Nominal until the stream's next packet tells the real one.
                pkt->duration = video ? av_rescale_q(33, AVRational{1, 1000}, st->time_base)
                                      : av_rescale_q(1024, AVRational{1, kAudioRate}, st->time_base);
                pkt->stream_index = st->index;
                if (video && m->keyFrame) pkt->flags |= AV_PKT_FLAG_KEY;
                if (!video) pkt->flags |= AV_PKT_FLAG_KEY;
                AVPacket*& h = held[video ? 0 : 1];
                if (h) {
                    h->duration = ts - h->dts;
                    write(h);
                }
                h = pkt;
                pkt = nullptr;
            }
            av_packet_free(&pkt);
        }
        delete m;
    }
    // A file that is closed properly keeps its last packets (nominal
    // durations) and gets its trailer, here on its own writer, also when its
    // stop stopped waiting; a disk that is gone or failed gets nothing more.
    bool finish = !f.abandon.load() && !f.writeError.load();
    for (AVPacket*& h : held) {
        if (h && finish && !f.writeError.load()) write(h);
        else av_packet_free(&h);
        h = nullptr;
    }
    if (finish && !f.writeError.load()) {
        int r = av_write_trailer(f.outCtx);
        avio_flush(f.outCtx->pb);
        if (r < 0 || f.outCtx->pb->error < 0 || sync_data(f.syncFd) < 0)
            orvx_printf("record trailer failed %d\r\n", r < 0 ? r : f.outCtx->pb->error);
    }
    if (pictures == 0) remove_file(f.outCtx, f.path);
    f.done = 1;
}

bool RecordState::claim(const RecordFile* only) {
    std::lock_guard<std::mutex> l(stateLock_);
    if (only && file_.get() != only) return false;
    if (recording.exchange(0) != 1) return false;
    // The audio still held goes into the file with the rest of the queue.
    settle_audio();
    return true;
}

void RecordState::settle_audio() {
    std::lock_guard<std::mutex> q(queueLock);
    audioClock_.settle();
    queueSettledAudio();
}

void RecordState::finish(const std::shared_ptr<RecordFile>& f, RecordStop how) {
    if (how == RecordStop::DiskGone) f->abandon = 1;
    f->run = 0;
    if (f->writerStarted) {
        // Bounded: a writer stuck in a write keeps its file and frees it when
        // the disk lets it go; the next recording has its own.
        if (wait_until(Deadline::in_ms_unclipped(RECORD_WRITER_WAIT_MS), [&] { return f->done.load() != 0; })) {
            pthread_join(f->writer, nullptr);  // it has returned: no wait
        } else {
            {
                std::lock_guard<std::mutex> l(queueLock);
                f->left = 1;
            }
            orvx_printf("record writer still busy after %d ms: the file may be cut\r\n", RECORD_WRITER_WAIT_MS);
            pthread_detach(f->writer);
        }
        f->writerStarted = false;
    }
    {
        std::lock_guard<std::mutex> l(stateLock_);
        if (file_ == f) file_.reset();
    }
    clearQueue();
}

bool RecordState::finishOpen(RecordStop how) {
    std::shared_ptr<RecordFile> f;
    {
        std::lock_guard<std::mutex> l(stateLock_);
        if (recording.load()) return false;  // a recording started since: not this stop's
        f = file_;
    }
    if (f) finish(f, how);
    return f != nullptr;
}

std::shared_ptr<RecordJob> RecordState::postFinish(RecordStop how, bool logStop, bool remount, bool tellBack) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto job = worker_.post(
        [this, how, logStop, finished](RecordJob&) {
            *finished = finishOpen(how);
            if (*finished && logStop) orvx_printf("stop record \r\n");
        },
        true);
    if (remount || tellBack)
        worker_.post(
            [finished, remount, tellBack](RecordJob&) {
                if (!*finished) return;
                int mounted = remount ? umount_and_mount_disk() : 0;
                // The disk is there again for the UI (it was told it lost it).
                if (tellBack && mounted == 0) tell_disk_back();
            },
            true);
    return job;
}

void RecordState::close_record() {
    claim();
    postFinish(RecordStop::DiskGone, false, false);
}

bool RecordState::stop_recording(RecordStop how, const Deadline& deadline, bool logAndRemount) {
    bool claimed = claim();
    auto job = postFinish(how, logAndRemount, logAndRemount);
    if (worker_.wait(job, deadline) == RecordWorker::Waited::GivenUp)
        orvx_printf("record stop: the disk holds the file: answered, the file is finished when the disk lets it\r\n");
    return claimed;
}

bool RecordState::stop_unasked(RecordStop how, bool remount, bool diskThere) {
    if (!claim()) return false;
    cmdInfo.recordFlag = 0;
    // A disk that went is told by the device monitor, when it sees it gone.
    if (diskThere) tell_recording_lost(false);
    postFinish(how, true, remount, diskThere);
    return true;
}

void RecordState::splitFile(const std::shared_ptr<RecordFile>& f, RecordJob& job) {
    if (!claim(f.get())) return;  // stopped meanwhile
    finish(f, RecordStop::Trailer);
    std::string first = record_file_name();
    if (single_file_too_big_flag.load() == 0) {
        std::string part1 = first.substr(0, first.size() - 4) + "_part1.mp4";
        if (rename(device_path(first).c_str(), device_path(part1).c_str()) != 0)
            orvx_printf("record rename to %s failed\r\n", part1.c_str());
    }
    single_file_too_big_flag.fetch_add(1);
    bool unwanted = false;
    if (openNext(&job, &unwanted)) {
        orvx_printf("init record succeed\r\n");
    } else if (!unwanted && cmdInfo.recordFlag.exchange(0)) {  // not when a stop came meanwhile
        // Nothing records: the UI is told, and a new start must be possible.
        orvx_printf("init record faild\r\n");
        tell_recording_lost(true);
    }
}

void RecordState::superviseOnce() {
    std::shared_ptr<RecordFile> f;
    {
        std::lock_guard<std::mutex> l(stateLock_);
        writeFailed_ = 0;
        if (!recording.load()) return;
        f = file_;
    }
    if (!f) return;
    bool gone = !path_exists(device_path(kUsbPresence));
    // A disk that fails writes is as good as gone: nothing more reaches the
    // file, so the recording must not look as if it ran on.
    if (f->writeError.load() != 0) {
        stop_unasked(RecordStop::DiskGone, true, !gone);
        return;
    }
    if (!cmdInfo.recordFlag.load()) return;
    int diskOk;
    {
        std::lock_guard<std::mutex> l(diskLock_);
        diskOk = check_is_usb_disk_ok_for_record();
    }
    if (diskOk != 0) {
        stop_unasked(gone ? RecordStop::DiskGone : RecordStop::Trailer, true, !gone);
        return;
    }
    // The file system does not change under a recording: asked once per file.
    if (f->fat == 0) f->fat = check_if_disk_fat32(without_device_root(f->dir).c_str()) == 0 ? 1 : 2;
    if (f->fat != 1 || f->splitAsked) return;
    struct stat st;
    if (stat(f->path.c_str(), &st) == 0 && (uint64_t)st.st_size >= splitBytes.load()) {
        f->splitAsked = true;
        // The next part's open may hang (a disk that stalls): the recording
        // is then lost, the UI is told once and a new start is possible; the
        // part is removed when its open comes back.
        auto job = worker_.post([this, f](RecordJob& j) { splitFile(f, j); }, true);
        if (worker_.wait(job, Deadline::in_ms_unclipped(splitOpenWaitMs.load())) == RecordWorker::Waited::GivenUp &&
            cmdInfo.recordFlag.exchange(0)) {
            orvx_printf("record split: the next part was not opened in time: the recording stops\r\n");
            tell_recording_lost(true);
        }
    }
}
// A recording's start wakes the checker; the bound is for nothing else.
constexpr int kCheckerIdleBoundMs = 1000;

void RecordState::checkerLoop() {
    thread_start_log_and_pin("run_checkSize", kCheckerCpuMask);
    struct Ended {
        std::atomic<uint8_t>& flag;
        ~Ended() { flag = 1; }
    } ended{checkerEnded_};
    while (checkerRun_.load()) {
        uint32_t ticket = checkerWake_.ticket();
        if (recording.load() == 0) {
            // Not recording: asleep until a recording starts (or the stop).
            checkerWake_.wait(ticket, kCheckerIdleBoundMs);
            continue;
        }
        superviseOnce();
        for (int i = 0; i < 100 && checkerRun_.load() && recording.load() && !writeFailed_.load(); ++i)
            usleep(10000);
    }
}
