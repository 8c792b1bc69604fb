// The hotplug agent's front: watches for arriving registers and reports them to its listener.
#pragma once

#include <memory>

class HotplugAgentPrivate;
class HotplugListener;

// Durations of the hotplug agent, production values by default.
struct HotplugAgentTiming
{
    // Between attempts to start watching when that could not be done (too
    // few file descriptors, or no thread for the poller).
    int startRetryMs = 10000;
};

// The platform part starts watching as soon as it is made; registers already
// attached are reported before the constructor returns, unless watching has
// to wait (then when it starts, on the constructing thread, which must run an
// event loop). Destruction ends all reporting before it returns.
class HotplugAgent
{
public:
    using Timing = HotplugAgentTiming;

    // File descriptors that must be free before the Linux part starts
    // watching: its libusb context and its poller thread's wake-up.
    static constexpr int WATCH_DESCRIPTORS = 8;

    explicit HotplugAgent(HotplugListener *listener, const Timing &timing = Timing());
    // Takes ownership of a platform part that the caller made.
    HotplugAgent(HotplugAgentPrivate &d, HotplugListener *listener);
    ~HotplugAgent();

    HotplugAgent(const HotplugAgent &) = delete;
    HotplugAgent &operator=(const HotplugAgent &) = delete;

private:
    std::unique_ptr<HotplugAgentPrivate> m_private;
    HotplugListener *m_listener = nullptr;
};
