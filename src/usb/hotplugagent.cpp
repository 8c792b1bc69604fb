// The hotplug agent's front, common to both platforms.
#include "hotplugagent.h"

#include "hotplugagentprivate.h"

HotplugAgent::HotplugAgent(HotplugListener *listener, const Timing &timing)
    : m_private(new HotplugAgentPrivate(listener, timing)), m_listener(listener)
{
    // Set only after the platform part's constructor returns, and that constructor may already
    // have reported attached registers.
    m_private->m_agent = this;
}

HotplugAgent::HotplugAgent(HotplugAgentPrivate &d, HotplugListener *listener)
    : m_private(&d), m_listener(listener)
{
}

// Defaulted here, where HotplugAgentPrivate is a complete type, so the unique_ptr can delete the
// platform part.
HotplugAgent::~HotplugAgent() = default;
