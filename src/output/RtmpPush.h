// Stream sending and reconnection: the send thread rtmp_push_task empties
// the send queue into the RTMP channels (or the NDI sender). Each channel
// slot has its own queue and sender thread, which sends the slot's video and
// audio in order and keeps its error bookkeeping, so a destination that
// stalls holds up only itself; a message that is not out within
// RTMP_SEND_TIMEOUT_S as a whole has its connection cut. Four reconnect
// threads task_check_rtmp_status connect the slots that are not connected,
// every 2 s; every connection of a slot is made on its own thread.
#pragma once
#include <cstddef>
#include <atomic>
#include <cstdint>

class CRTMPStream;

// Addresses in the list (at most four): the channel slots in use. Takes the
// read side of rtmp_mutex.
size_t rtmp_channels_in_use();

// A channel slot takes packets (video and audio) while it is enabled and
// connected: a slot whose reconnect is still publishing its stream header is
// left to its reconnect thread. The slots live as long as the engine, so
// walking them takes no lock; each send takes the channel's own.
bool rtmp_channel_takes_packets(const CRTMPStream* c);

// The one place outputActive is computed in RTMP mode once the first phase
// is over (streamState 3): 1 while any channel slot is connected. Any
// thread.
void rtmp_recompute_output_active();

// Connects slot i to address i when the slot is in use and not connected:
// the address is copied under the read side of rtmp_mutex, the connection is
// made without any lock and installed only if the address list has not
// changed meanwhile; then the stream header is published and the slot
// marked connected with the given error count. One connect per slot at a
// time: while one is under way another returns 0. 1 connected, 0 nothing to
// do, -1 failed (the slot stays unconnected). logFailure logs "RTMP can't
// connect" with the address (its stream key cut).
int rtmp_connect_slot(int i, uint8_t errorCount, bool logFailure);

// Asks slot i's reconnect thread for the slot's first connection after the
// first phase (error count 0; "RTMP can't connect" and "RTMP connect
// succeed" logged), at once rather than at its next period.
void rtmp_request_first_connect(int i);

// Queues one AAC frame for every slot that takes packets; never blocks on a
// destination. Without the send thread (no slot senders) it sends itself.
void rtmp_post_audio(const uint8_t* frame, uint32_t length, uint64_t timestampMs);

// The 0x68/B5 answer: bit i set while slot i is in use, connected and up
// (channelStatus: a good send of its first connection, or ten after a
// reconnect; cleared by a failed send and by closing).
uint8_t rtmp_channel_status_bits();

// Thread functions: the send thread (argument ignored) and the reconnect
// thread of one channel (argument: pointer to its u32 index 0..3). Both
// return when task_quit is set.
void* rtmp_push_task(void* arg);
void* task_check_rtmp_status(void* arg);
// Packets the send thread has finished with (sent, discarded).
extern std::atomic<uint64_t> rtmp_push_handled;
// Seconds between two reconnect attempts of one channel.
constexpr int RTMP_RECONNECT_PERIOD_S = 2;
