// A text frame from the signalling server's websocket, read as Engine.IO and Socket.IO.
#include "fuzz_support.h"

#include "net/socketio_frames.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzSetUp(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace SocketIoFrames;
    const QString frame = QString::fromUtf8(fuzzBytes(data, size));
    const EngineFrame f = parseEngineFrame(frame);
    FUZZ_CHECK((f.kind == EngineFrame::Kind::empty) == frame.isEmpty());
    switch (f.kind) {
    case EngineFrame::Kind::open:
        if (const std::optional<EngineOpen> open = parseEngineOpen(f.payload)) {
            FUZZ_CHECK(open->pingInterval > 0 && open->pingInterval < 3'600'000);
            FUZZ_CHECK(open->pingTimeout > 0 && open->pingTimeout < 3'600'000);
        }
        break;
    case EngineFrame::Kind::message: {
        const Packet p = parsePacket(f.payload);
        if (p.kind == Packet::Kind::connectError) FUZZ_CHECK(!p.message.isEmpty());
        break;
    }
    default: break;
    }
    // Any text as a packet too: the parser must not depend on the frame's first character.
    (void)parsePacket(frame);
    return 0;
}
