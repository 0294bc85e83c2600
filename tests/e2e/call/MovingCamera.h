// A moving test picture among the system's cameras, named "Moving test camera" (MovingCamera.cpp).
#pragma once

inline constexpr const char *MovingCameraName = "Moving test camera";

// Registers the camera's device provider in this process, after gst_init; false when it cannot.
bool TaveloMovingCameraRegister();
