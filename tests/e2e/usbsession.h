// One OFD session of a register on the simulated USB bus, checked byte-exact at the stand-in OFD server.
#pragma once

#include <QByteArray>

class FakeUsbRegister;
class LoopbackServer;

// size bytes of a pattern that differs with seed.
QByteArray usbPattern(int size, int seed);

// Runs the session (520 bytes to the server on channel, 300 back, grants of
// 100) as the server's connection number connection; fails the calling test
// on any difference.
void relayUsbSession(FakeUsbRegister &reg, LoopbackServer &server, int connection, int channel, int seed);
