// The file player's steps in the input switching command (0x78). Each is
// false when the player's threads did not start or stop within their bound:
// the command is then answered as failed.
#pragma once

// A preview select of another port: stop the player unless slot 5 is on
// programme.
bool file_player_stop_unless_programme();
// A preview select of the file port: start the player, or create one for the
// stored file name.
bool file_player_start_for_preview();
// A TAKE in PVW mode while the preview is not the file slot: stop the player.
bool file_player_stop_before_take();
