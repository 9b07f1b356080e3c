// The receive ring of the UI link: the receive thread puts every byte of
// every datagram in, the command thread takes them out. One producer, one
// consumer, no lock: the producer publishes the write position after storing
// the byte (release), the consumer reads it with acquire, and the other way
// round for the read position.
#pragma once
#include <atomic>
#include <cstdint>

#include "WakeWord.h"

// The ring holds the largest data block the link accepts (4095 payload bytes
// and the sum byte) plus its 19-character frame, with room to spare, so a
// frame and its block sent while the command thread sleeps always fit.
constexpr uint32_t CMD_RX_RING_SIZE = 8192;  // one slot always stays free
// Largest payload of a data block from the UI.
constexpr int CMD_MAX_BLOCK_PAYLOAD = 4095;

class CmdRxRing {
public:
    // Empties the ring. Only while no other thread uses it.
    void init() {
        read_.store(0, std::memory_order_relaxed);
        write_.store(0, std::memory_order_release);
    }
    // 1 stored, 0 dropped because the ring is full. arrivalUs: when the
    // datagram that carried the byte came in (monotonic clock).
    uint8_t put(uint8_t byte, int64_t arrivalUs);
    uint8_t put(uint8_t byte);
    // 1 and the oldest byte, or 0 and 0xFF when the ring is empty. With
    // arrivalUs, also when that byte came in: a command's budget runs from
    // its frame's arrival, not from when the command thread got to it.
    uint8_t get(uint8_t* out, int64_t* arrivalUs = nullptr);
    uint32_t count() const;
    static constexpr uint32_t capacity() { return CMD_RX_RING_SIZE - 1; }

    // Takes bytes until n are read. Whenever the ring is empty it sleeps
    // pollUs; it gives up at an empty poll once tries x pollUs have passed
    // on the monotonic clock since it began (a bound on the whole read; on
    // the command thread also the command's budget) or tries + 2 empty
    // polls were made. Returns the number of bytes read.
    uint32_t readBytes(uint8_t* buf, uint32_t n, int tries, uint32_t pollUs);

    // The command thread sleeps between frames until the receive thread has
    // put a datagram's bytes in (notify), at most boundMs.
    uint32_t ticket() const { return wake_.ticket(); }
    void waitForBytes(uint32_t ticket, int boundMs) { wake_.wait(ticket, boundMs); }
    void notify() { wake_.wake(); }

private:
    WakeWord wake_;
    uint8_t storage_[CMD_RX_RING_SIZE];
    int64_t arrival_[CMD_RX_RING_SIZE];
    std::atomic<uint32_t> read_{0};
    std::atomic<uint32_t> write_{0};
};

extern CmdRxRing cmd_rx_ring;

// Empty poll period of the data-block reader; 10 ms on the device. Tests
// and the fuzz target shorten it before any thread reads the ring.
extern uint32_t cmd_block_poll_us;

void ring_buffer_init();
uint8_t ring_buffer_put(uint8_t byte);
uint8_t ring_buffer_get(uint8_t* out);
// The receive thread's push of one byte (ring_buffer_put).
uint8_t IsrReceiveCommand(uint8_t byte);

uint32_t receive_bytes_from_ring(uint8_t* buf, uint32_t n, int tries);
// Reads len payload bytes and their sum byte into buf (len + 1 bytes).
// Returns len when all arrived and the sum matches, otherwise another value.
int receiveBufferFromPC(uint8_t* buf, int len, int tries);

// Same as receiveBufferFromPC on a given ring with a given poll period.
int receive_block(CmdRxRing& ring, uint8_t* buf, int len, int tries, uint32_t pollUs);

// Reads the data block announced by an 0xF0 frame (length in data3/data4,
// sum byte included) into block (at least CMD_MAX_BLOCK_PAYLOAD + 1 bytes),
// NUL-terminated after the payload. Returns the payload length, or -1 when
// the block is refused (empty or too long, without reading), late or has a
// wrong sum. Logs as the link does.
int read_block_from_pc(CmdRxRing& ring, uint8_t data3, uint8_t data4, uint8_t* block, int tries,
                       uint32_t pollUs);
