// The fastest a grant-paced stream can go on a link: a relay that does no work but answer each grant with a full DATA record.
#pragma once

#include "linkprobe.h"

namespace GrantCeiling {
// On the libusb double: a thread in this process blocks in a bulk IN transfer
// and answers every grant with one bulk OUT transfer of a 255-byte DATA record;
// the register end is the same control-socket end the USB measurements use.
LinkProbe::Throughput usb(int durationMs, QString *error);
// On a pseudo-terminal: a thread reads each grant and writes the DATA record back.
LinkProbe::Throughput pty(int durationMs, QString *error);
}
