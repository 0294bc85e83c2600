// A camera for the tests of calls on a slow path: a GStreamer device provider whose one device,
// "Moving test camera", shows a red rectangle in the middle of a moving zone plate, at 640x480
// and 30 frames a second. Like a camera's, its picture takes whatever rate the encoder is given
// up to some 1.2 Mbit/s, and still moves at a few hundred kbit/s, where a test picture of one
// colour costs the encoder next to nothing; the program finds it among the system's cameras, by
// its name in the saved configuration.
// Built twice: as a plugin that a client loads from GST_PLUGIN_PATH, and as an object of the
// benchmark, which registers it with TaveloMovingCameraRegister.
#include <gst/gst.h>

#include "MovingCamera.h"

namespace {

const char *const PictureBin =
    "compositor name=m background=black sink_1::xpos=160 sink_1::ypos=120 ! "
    "video/x-raw,width=640,height=480,framerate=30/1 ! identity "
    "videotestsrc is-live=true pattern=zone-plate kt=1 kx2=20 ky2=20 ! video/x-raw,width=640,height=480,framerate=30/1 ! m. "
    "videotestsrc is-live=true pattern=solid-color foreground-color=0xffff0000 ! "
    "video/x-raw,width=320,height=240,framerate=30/1 ! m.";

struct TMovingCamera
{
    GstDevice Parent;
};
struct TMovingCameraClass
{
    GstDeviceClass Parent;
};
struct TMovingCameraProvider
{
    GstDeviceProvider Parent;
};
struct TMovingCameraProviderClass
{
    GstDeviceProviderClass Parent;
};


G_DEFINE_TYPE(TMovingCamera, moving_camera, GST_TYPE_DEVICE)

GstElement *CreateCamera(GstDevice *, const gchar *Name)
{
    GError *error = nullptr;
    GstElement *bin = gst_parse_bin_from_description(PictureBin, TRUE, &error);
    if (error) {
        g_error_free(error);
        if (bin)
            gst_object_unref(bin);
        return nullptr;
    }
    if (Name)
        gst_object_set_name(GST_OBJECT(bin), Name);
    return bin;
}

void moving_camera_class_init(TMovingCameraClass *Class)
{
    GST_DEVICE_CLASS(Class)->create_element = CreateCamera;
}

void moving_camera_init(TMovingCamera *) {}

G_DEFINE_TYPE(TMovingCameraProvider, moving_camera_provider, GST_TYPE_DEVICE_PROVIDER)

GList *Probe(GstDeviceProvider *)
{
    GstCaps *caps = gst_caps_from_string("video/x-raw,width=640,height=480,framerate=30/1");
    auto *camera = static_cast<GstDevice *>(g_object_new(moving_camera_get_type(), "display-name", "Moving test camera",
                                                         "device-class", "Video/Source", "caps", caps, nullptr));
    gst_caps_unref(caps);
    return g_list_append(nullptr, camera);
}

void moving_camera_provider_class_init(TMovingCameraProviderClass *Class)
{
    GstDeviceProviderClass *provider = GST_DEVICE_PROVIDER_CLASS(Class);
    provider->probe = Probe;
    gst_device_provider_class_set_static_metadata(provider, "Moving test camera", "Source/Video",
                                                  "A moving test picture as a camera", "Tavelo");
}

void moving_camera_provider_init(TMovingCameraProvider *) {}

gboolean PluginInit(GstPlugin *Plugin)
{
    return gst_device_provider_register(Plugin, "tavelomovingcamera", GST_RANK_PRIMARY,
                                        moving_camera_provider_get_type());
}

} // namespace

bool TaveloMovingCameraRegister()
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "tavelomovingcamera",
                                      "A moving test picture as a camera", PluginInit, "1.0", "LGPL", "tavelo", "tavelo",
                                      "https://tavelo.invalid");
}

#ifdef TAVELO_MOVING_CAMERA_PLUGIN
#define PACKAGE "tavelo"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tavelomovingcamera, "A moving test picture as a camera",
                  PluginInit, "1.0", "LGPL", "tavelo", "https://tavelo.invalid")
#endif
