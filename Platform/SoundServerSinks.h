// The sound server's sinks of one process (GStreamer's pulsesink) share one main loop of the
// sound server's library: the first sink to open makes it, the last one to close frees it. A
// sink that is not open still uses that loop when it is given a device, and nothing keeps the
// loop from being freed meanwhile: a closed sink given its device on one thread while the last
// open sink closes on another locks a freed mutex, and the library aborts the program. Every
// change of a pipeline with such a sink between closed (NULL) and open (READY), and every device
// given to a closed sink (a device's element made for a speaker is given one), holds this lock.
#pragma once

#include <gst/gst.h>

#include <mutex>

std::mutex &SoundSinksLock();

// The pipeline to that state, its change between NULL and READY under the lock; what waits on
// the sound server's streams (a server that hangs) waits outside it.
GstStateChangeReturn SetSoundPipelineState(GstElement *Pipeline, GstState State);
