// Runs the test process with no room for a worker's start: no new thread, or all but a few descriptors taken.
#include "roomshortage.h"

RoomShortage::RoomShortage(bool noThread, int freeDescriptors)
{
    if (noThread)
        m_thread = std::make_unique<ThreadShortage>();
    else
        m_descriptors = std::make_unique<DescriptorShortage>(freeDescriptors);
}

bool RoomShortage::isValid() const
{
    return m_thread ? m_thread->isValid() : m_descriptors->isValid();
}
