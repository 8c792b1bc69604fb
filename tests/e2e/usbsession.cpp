// One OFD session of a register on the simulated USB bus, checked byte-exact at the stand-in OFD server.
#include "usbsession.h"

#include "fakeusbregister.h"
#include "loopbackserver.h"
#include "registersession.h"

#include <QTest>

// Byte i is (i * 13 + seed) & 0xFF, so seed 3 starts 03 10 1d 2a and byte 20 wraps: 263 & 0xFF =
// 07.
QByteArray usbPattern(int size, int seed)
{
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(char((i * 13 + seed) & 0xFF));
    return bytes;
}

void relayUsbSession(FakeUsbRegister &reg, LoopbackServer &server, int connection, int channel, int seed)
{
    const QByteArray payload = usbPattern(520, seed);
    // The answer uses seed + 1, so a server that echoed the payload back would fail the final
    // comparison.
    const QByteArray answer = usbPattern(300, seed + 1);
    RegisterSession::Config config;
    config.port = server.port();
    config.channel = channel;
    config.payload = payload;
    config.expectBack = int(answer.size());
    config.grant = 100;
    RegisterSession session(config);
    QObject::connect(&reg, &FakeUsbRegister::linkBytes, &session, &RegisterSession::onLinkBytes);
    QObject::connect(&session, &RegisterSession::sendLink, &reg, &FakeUsbRegister::sendLink);
    session.begin();
    // connection counts from zero: the first session of a test waits for one accepted connection,
    // the second for two, and each reads only its own slot.
    QVERIFY(server.waitForConnections(connection + 1, 20000));
    QVERIFY(server.waitForReceived(int(payload.size()), connection, 20000));
    QCOMPARE(server.received(connection).toHex(), payload.toHex());
    QVERIFY(server.send(answer, connection));
    QTRY_VERIFY_WITH_TIMEOUT(session.isDone(), 20000);
    QVERIFY(session.succeeded());
    QCOMPARE(session.received().toHex(), answer.toHex());
    // Drops every route from the register into this session, so link bytes on the same register
    // later reach only the next session.
    QObject::disconnect(&reg, nullptr, &session, nullptr);
}
