// Runs the test process short of file descriptors: a lowered limit, filled up to a chosen few free ones.
#pragma once

#include <QList>
#include <sys/resource.h>

// Only the calling test's own code should open descriptors meanwhile; a
// thread started elsewhere with none left would end the process.
class DescriptorShortage
{
public:
    // Lowers the soft limit and holds descriptors until exactly `free` are left.
    explicit DescriptorShortage(int free);
    ~DescriptorShortage();
    DescriptorShortage(const DescriptorShortage &) = delete;
    DescriptorShortage &operator=(const DescriptorShortage &) = delete;

    bool isValid() const { return m_valid; }
    // Closes the held descriptors and restores the limit.
    void end();

private:
    rlimit m_saved {};
    QList<int> m_held;
    bool m_valid = false;
    bool m_ended = false;
};
