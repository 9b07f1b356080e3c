// The engine's load-time objects, defined in one file because C++ orders the
// construction of globals only within a file: this order is the start-up
// order the rest of the engine relies on.
#include <list>
#include <string>

#include "DelayCall.h"
#include "DisplayState.h"
#include "OrvxUvcControl.h"
#include "PraseCmdInfo.h"
#include "RtmpState.h"

DelayCallState delayCallDev;
OrvxUvcControl Orvx_uvc_control_1(0);
OrvxUvcControl Orvx_uvc_control_2(1);
std::list<std::string> rtmp_queue_url_bak;
RtmpState rtmp_Main;
DisplayState play_Main;
DisplayState play_Pvw;
PraseCmdInfo cmdInfo;
