/*
 * Moves a pipeline to a state, holding the shared sink lock only for steps between READY and NULL;
 * steps above READY, which may wait on the sound server, run unlocked.
 */
#include "SoundServerSinks.h"

std::mutex &SoundSinksLock()
{
    static std::mutex lock;
    return lock;
}

GstStateChangeReturn SetSoundPipelineState(GstElement *Pipeline, GstState State)
{
    GstState now = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
    // A zero timeout reads the state without waiting, and a change still pending counts as already
    // reached.
    gst_element_get_state(Pipeline, &now, &pending, 0);
    if (pending != GST_STATE_VOID_PENDING)
        now = pending;
    if (State == GST_STATE_NULL) {
        if (now > GST_STATE_READY)
            gst_element_set_state(Pipeline, GST_STATE_READY);
        const std::lock_guard lock(SoundSinksLock());
        return gst_element_set_state(Pipeline, GST_STATE_NULL);
    }
    if (now == GST_STATE_NULL) {
        const std::lock_guard lock(SoundSinksLock());
        if (gst_element_set_state(Pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
            return GST_STATE_CHANGE_FAILURE;
    }
    return gst_element_set_state(Pipeline, State);
}
