// MP4 recorder.
#pragma once

class RecordState {
public:
    RecordState();
    ~RecordState();
};
