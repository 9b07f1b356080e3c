/*
 * Carries the UI link's bytes from the receiving side to the command side and cuts data blocks out
 * of that stream. put and get each move only their own index, and equal indexes mean an empty
 * ring. read_block_from_pc checks the announced length, then receive_block takes payload and sum
 * byte through readBytes, which does the waiting. The free functions without a ring parameter work
 * on the shared cmd_rx_ring.
 */
#include "CmdRxRing.h"

#include <unistd.h>

#include <cstring>

#include "BoundedWait.h"
#include "CmdFrame.h"
#include "LogSink.h"
#include "ProcessServices.h"

CmdRxRing cmd_rx_ring;
uint32_t cmd_block_poll_us = 10 * 1000;

uint8_t CmdRxRing::put(uint8_t byte) { return put(byte, monotonic_us()); }

uint8_t CmdRxRing::put(uint8_t byte, int64_t arrivalUs) {
    uint32_t w = write_.load(std::memory_order_relaxed);
    uint32_t next = w + 1 == CMD_RX_RING_SIZE ? 0 : w + 1;
    // Stepping onto the read index would make a full ring look empty, so the byte is refused one
    // slot earlier.
    if (next == read_.load(std::memory_order_acquire)) return 0;
    storage_[w] = byte;
    arrival_[w] = arrivalUs;
    write_.store(next, std::memory_order_release);
    return 1;
}

uint8_t CmdRxRing::get(uint8_t* out, int64_t* arrivalUs) {
    uint32_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) {
        *out = 0xFF;
        return 0;
    }
    *out = storage_[r];
    if (arrivalUs) *arrivalUs = arrival_[r];
    read_.store(r + 1 == CMD_RX_RING_SIZE ? 0 : r + 1, std::memory_order_release);
    return 1;
}

uint32_t CmdRxRing::count() const {
    uint32_t w = write_.load(std::memory_order_acquire);
    uint32_t r = read_.load(std::memory_order_acquire);
    // Adding the size first keeps the unsigned difference from wrapping: w = 3 and r = 8190 give
    // 5.
    return (w + CMD_RX_RING_SIZE - r) % CMD_RX_RING_SIZE;
}

uint32_t CmdRxRing::readBytes(uint8_t* buf, uint32_t n, int tries, uint32_t pollUs) {
    // tries x pollUs is the time the bytes may take; on the command thread it
    // also ends with the command's budget.
    const Deadline d = Deadline::in_ms((int64_t)tries * pollUs / 1000 + 1);
    uint32_t got = 0;
    while (got < n) {
        if (get(&buf[got])) {
            ++got;
            continue;
        }
        // With pollUs 0 the clock is ignored and the count of tries alone ends the read.
        if (tries < 0 || (pollUs && d.passed())) break;
        --tries;
        if (pollUs) usleep(pollUs);
    }
    return got;
}

void ring_buffer_init() { cmd_rx_ring.init(); }
uint8_t ring_buffer_put(uint8_t byte) { return cmd_rx_ring.put(byte); }
uint8_t ring_buffer_get(uint8_t* out) { return cmd_rx_ring.get(out); }
uint8_t IsrReceiveCommand(uint8_t byte) { return cmd_rx_ring.put(byte); }

uint32_t receive_bytes_from_ring(uint8_t* buf, uint32_t n, int tries) {
    return cmd_rx_ring.readBytes(buf, n, tries, cmd_block_poll_us);
}

int receive_block(CmdRxRing& ring, uint8_t* buf, int len, int tries, uint32_t pollUs) {
    if (!buf || len < 0) return -1;
    uint32_t want = (uint32_t)len + 1;
    uint32_t got = ring.readBytes(buf, want, tries, pollUs);
    // got is at most len here, so the result stays below len and cannot pass for success; nothing
    // read gives -1.
    if (got != want) return (int)got - 1;
    unsigned sum = 0;
    for (int i = 0; i < len; ++i) sum += buf[i];
    // The sum is compared modulo 256: payload bytes 200 and 100 add up to 300 and need a sum byte
    // of 44.
    if ((uint8_t)sum != buf[len]) return -1;
    return len;
}

int receiveBufferFromPC(uint8_t* buf, int len, int tries) {
    return receive_block(cmd_rx_ring, buf, len, tries, cmd_block_poll_us);
}

int read_block_from_pc(CmdRxRing& ring, uint8_t data3, uint8_t data4, uint8_t* block, int tries,
                       uint32_t pollUs) {
    // data4 is the high byte: data4 = 1 and data3 = 4 announce 260 bytes, 259 of them payload.
    int total = data4 * 256 + data3;
    int payload = total - 1;
    orvx_printf("buff_len:%d\n", payload);
    if (payload < 1 || payload > CMD_MAX_BLOCK_PAYLOAD) return -1;
    memset(block, 0, (size_t)CMD_MAX_BLOCK_PAYLOAD + 1);
    if (receive_block(ring, block, payload, tries, pollUs) != payload) {
        LogFaultScope fault(kLogBadBlocks);
        orvx_printf("receive f0 out time!\r\n");
        return -1;
    }
    block[payload] = 0;
    return payload;
}
