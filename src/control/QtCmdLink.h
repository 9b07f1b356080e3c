// The engine's UDP end of the UI command link: the socket on port 5560, the
// receive thread, the reply builders, notification frames and data blocks.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "CmdFrame.h"
#include "CmdRxRing.h"

constexpr uint16_t QT_CMD_PORT = 5560;
// Largest datagram the receive thread takes whole (a frame and its block
// usually come in one datagram).
constexpr int QT_CMD_DATAGRAM_MAX = 64 * 1024;

// The request being handled and the reply being built. Each thread that
// handles commands (the command thread, the handler thread it hands them
// to) has its own, so neither ever sees the other's half-built reply.
// Plain per-thread storage (__thread): nothing to construct, so every use
// is a direct access, with no thread_local wrapper for a sanitizer to trip on.
extern __thread Command_TypeDef st_cmd_from_pc;
extern __thread Command_TypeDef st_cmd_to_pc;
extern __thread char cmd_str_to_pc[CMD_FRAME_LEN + 1];
// Payload of the last data block from the UI, NUL-terminated; the handler
// thread gets a copy of its command's block.
extern __thread uint8_t data_block_from_pc[CMD_MAX_BLOCK_PAYLOAD + 1];
// Payload bytes of the block that came with the current F0 frame (its
// length in data3/data4, less the sum byte).
int block_payload_length();

// Writes "<F" and ">" into cmd_str_to_pc, clears the parser and empties the
// ring.
void InitRs232CommandVariable();
// Creates the datagram socket and binds it to any local address, port 5560.
// 0, -2 when the port is taken (EADDRINUSE), else -1.
int init_qt_udp_socket();

// Receive thread: runs until task_quit is set; ends the process (exit
// status 1) when the command port is taken.
void* task_recv_qt_cmd(void*);
// The receive loop; returns true when *stop becomes non-zero, false at once
// when the command port is taken.
bool qt_cmd_receive_loop(const std::atomic<uint8_t>* stop);

// 1 when addr is one the link takes commands from (loopback: the UI runs on
// the device).
bool qt_cmd_sender_allowed(const struct sockaddr_in& addr);

// The peer: the loopback sender of the latest accepted datagram. False until
// the first one.
bool qt_cmd_get_peer(struct sockaddr_in* out);

// Replies to the current request (st_cmd_from_pc).
void send_reply_command();
void SendWriteRs232Command();     // ACK: echo of the request
void SendAckOrNack(uint8_t code);  // 6 ACK, anything else NACK
void SendNack();                   // data1..data4 0xFF
void SendAckClearData34();         // data3 = data4 = 0
void SendEmptyListReply();         // data3 0xFF, data4 0
// Sets the block's sum byte, sends the reply frame announcing n bytes, then
// the n bytes as one datagram.
void SendAckDataBlock(uint8_t* block, int n);
// The frame of eight zero bytes (after an empty data-block reply).
void send_zero_command();

// One datagram of len bytes to the peer; nothing when buf is null or there
// is no peer yet.
void send_raw_block(const void* buf, int len);
// Builds "<F" + rec (checksum set) + ">" in its own buffer, logs it and sends
// it to the peer. Any thread may call it, also to answer a request later
// from the identity it kept.
void send_command_record(Command_TypeDef rec);
// An unsolicited frame {0, 0, command, d1..d4}; any thread may call it.
void send_notify_command(uint8_t command, uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4);

// Slot 4's NDI receiver exists and is not running (the receive input owns
// this state). The first-datagram notices ask it through this pointer, which
// tests may point at a fake before the receive thread starts.
extern int (*qt_cmd_ndi_receiver_idle)();
int ndi_receive_input_idle();
