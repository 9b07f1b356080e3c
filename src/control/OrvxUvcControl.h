// Pan, tilt, zoom and image controls of one UVC camera.
#pragma once

class OrvxUvcControl {
public:
    explicit OrvxUvcControl(int cameraIndex) : cameraIndex_(cameraIndex) {}
    int cameraIndex() const { return cameraIndex_; }
private:
    int cameraIndex_;
};

extern OrvxUvcControl Orvx_uvc_control_1;
extern OrvxUvcControl Orvx_uvc_control_2;
