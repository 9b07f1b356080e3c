// The PGM and PVW display threads (display_Main, display_Pvw: declared in
// DisplayState.h) and what they share with the rest of the engine.
#pragma once
#include <atomic>
#include <cstdint>

// Scope settings set by a user-interface command: [0] type 1..4, [1] on,
// [2] position.
extern std::atomic<uint8_t> g_st_analyse_graphic[3];
// Set the first time display_Main has an HDMI output object; never cleared.
extern std::atomic<uint8_t> g_orvx_startup4resetHDMIDrm;

// How long a preview write waits for a free credit (semaphore 0) before it
// drops the frame: a reader that stopped consuming must not stall a display
// thread, which also has to answer switching requests.
constexpr uint32_t PREVIEW_CREDIT_WAIT_MS = 200;
// Free credits (semaphore 0) of the preview when its display starts.
constexpr int PREVIEW_CREDITS = 2;
// Every credit of the preview protocol: the free ones and the one published
// at start (semaphore 1). Free, published and held by readers or the writer,
// never more than this are in circulation.
constexpr int PREVIEW_CREDITS_IN_CIRCULATION = PREVIEW_CREDITS + 1;

// Scopes overlay: draws into the RGB24 picture in place (nothing while the
// scopes are off).
void orvx_calstatisticsPro(const uint8_t* yOrNv12, uint8_t* rgb, int width, int height);

// HDMI monitor test of the PGM display (reads the plug state).
bool display_monitor_present();

// The PGM-equals-PVW flag (takeDev) tells display_Pvw that display_Main reads
// the PVW input's queue. display_Pvw raises it when it sees a PGM switch;
// these keep it true when a switch is withdrawn or undone, so the two
// displays never read one queue and the preview never freezes.
// Withdraws a PGM switch request that display_Main has not taken up and sets
// the flag from the indexes again; false when display_Main is answering it.
bool withdraw_pgm_switch();
// Sets the flag from the indexes (after a take was undone).
void reset_pgm_equals_pvw();
