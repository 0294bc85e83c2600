// The call movie's readers of outside text on any input: the call record that starts a call,
// the media's path of the call's status and the saved audio/video configuration. A record read
// names a call and a relay the movie can use; a direct path, ports and a numeric address; a
// configuration read, written again and read back, is the same configuration.
#include "FuzzSupport.h"

#include "Platform/movies/CallRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(fuzzBytes(data, size));

    TAVCallTarget target;
    if (ReadAVCallRecord(text, target)) {
        require(target.CallId > 0 && target.Port > 0);
        require(!target.CallUid.isEmpty() && target.CallUid.size() <= 128);
        require(!target.Host.isEmpty() && target.Host.size() <= 255);
        for (const QChar c : target.Host)
            require(c.unicode() > 0x20 && c.unicode() < 0x7f);
    }

    TAVMediaPath path;
    if (ReadAVMediaPath(text, path)) {
        require(path.CallId > 0);
        if (path.Direct) {
            require(path.LocalPort > 0 && path.PeerPort > 0);
            require(!path.PeerHost.isEmpty() && path.PeerHost.size() <= 64);
            for (const QChar c : path.PeerHost)
                require(c.isDigit() || c == u'.' || c == u':' || (c.toLower() >= u'a' && c.toLower() <= u'f'));
        }
    }

    const TAVConfig config = ReadAVConfig(text);
    require(config.Quality >= 1 && config.Quality <= 100);
    const TAVConfig again = ReadAVConfig(WriteAVConfig(config));
    require(again.Camera == config.Camera && again.Microphone == config.Microphone
            && again.Speaker == config.Speaker && again.EchoCancel == config.EchoCancel
            && again.Quality == config.Quality);
    quint32 rgb = 0;
    if (TestPictureColour(config.Camera, rgb))
        require(rgb <= 0xffffff);
    return 0;
}
