// Protocol-2 framing and the link exchange's send and receive state machines against a scripted peer.
#include "korvel2bytechannel.h"
#include "korvel2frame.h"
#include "korvel2link.h"
#include "logcapture.h"
#include "utils.h"

#include <QTest>

using namespace Korvel2Frame;

namespace {

// Logger name handed to each Korvel2Link; errorLines keeps only ERROR lines carrying this tag, so
// output from other loggers cannot leak into the expected errors.
const QString LOGGER = QStringLiteral("ComProxy2-link");
// A wait that the scripted peer lets time out.
constexpr int SILENCE = -1;

using Script = QList<int>;

// Goes through uint8_t so a 0xff byte becomes 255; on platforms where char is signed it would
// otherwise become -1 and be mistaken for SILENCE.
Script bytes(const QByteArray &data)
{
    Script script;
    for (const char c : data)
        script.append(uint8_t(c));
    return script;
}

// Concatenates n copies of part: times(3, byte(NAK)) gives three NAK entries, and n = 0 gives an
// empty script.
Script times(int n, const Script &part)
{
    Script script;
    for (int i = 0; i < n; ++i)
        script += part;
    return script;
}

Script byte(uint8_t b) { return Script {b}; }
Script silence() { return Script {SILENCE}; }

// n copies of one control byte, written as the link is expected to write them; ctl(ENQ, 5) stands
// for five requests in a row.
QByteArray ctl(uint8_t b, int n = 1) { return QByteArray(n, char(b)); }

QList<int> repeated(int n, int value) { return QList<int>(n, value); }

// n identical expected error lines, as when each conflicting handshake logs one.
QStringList lines(int n, const QString &text) { return QStringList(QList<QString>(n, text)); }

// The peer: bytes already on the line are read first; then each wait is
// answered with the next scripted byte, or let time out (at once) at SILENCE
// or when the script has run out. A look (a wait of 0 ms) sees only what is
// already on the line and is not noted among the waits.
class ScriptedChannel : public Korvel2ByteChannel
{
public:
    // script answers the waits in order; waiting holds bytes that arrived before the link started
    // and is drained first, whatever the timeout.
    ScriptedChannel(const Script &script, const Script &waiting = Script())
        : m_script(script)
        , m_waiting(waiting)
    {
    }

    // Only positive timeouts are recorded, so the tests can compare the exact sequence of 500,
    // 1000, 1500 and 5000 ms waits; a SILENCE entry is consumed and reported as a timeout, just
    // like an exhausted script.
    bool readByte(uint8_t &byte, int timeoutMs) override
    {
        if (timeoutMs > 0)
            waits.append(timeoutMs);
        if (!m_waiting.isEmpty()) {
            byte = uint8_t(m_waiting.takeFirst());
            return true;
        }
        if (timeoutMs == 0 || m_script.isEmpty())
            return false;
        const int next = m_script.takeFirst();
        if (next == SILENCE)
            return false;
        byte = uint8_t(next);
        return true;
    }
    void writeByte(uint8_t byte) override { written.append(char(byte)); }
    void writeBytes(const QByteArray &bytes) override { written.append(bytes); }
    void pause(int ms) override { pauses.append(ms); }

    // Everything the link wrote, in order, whether byte by byte or in blocks, so whole frames can
    // be compared byte for byte.
    QByteArray written;
    QList<int> waits;
    // Each pause the link asked for; in the scenarios here they follow a NAK to an ENQ.
    QList<int> pauses;

private:
    Script m_script;
    Script m_waiting;
};

// Returns the text after "ERROR [ComProxy2-link] " for each captured line containing that tag,
// dropping lines of other levels or loggers.
QStringList errorLines(const LogCapture &capture)
{
    QStringList result;
    const QString tag = QStringLiteral("ERROR [%1] ").arg(LOGGER);
    for (const QString &line : capture.lines()) {
        const int at = line.indexOf(tag);
        if (at >= 0)
            result.append(line.mid(at + tag.size()));
    }
    return result;
}

} // namespace

class TestKorvel2Link : public QObject
{
    Q_OBJECT
private slots:
    void framing_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("frame");
        // The checksum is the XOR of the stuffed body and the ETX: 41^10^10^10^03 gives 52, and
        // ^03 for the ETX gives 51. Each DLE is doubled and each ETX gets a DLE before it.
        QTest::newRow("DLE and ETX stuffed, both counted in the checksum")
            << QByteArray::fromHex("411003") << QByteArray::fromHex("02411010100303" "51");
        // 01^02^03 (the ETX) = 00, so nothing needs stuffing and the checksum is zero.
        QTest::newRow("plain bytes") << QByteArray::fromHex("0102") << QByteArray::fromHex("0201020300");
        // 02^04^03 = 05; only DLE and ETX are stuffed.
        QTest::newRow("STX and EOT in the message are not stuffed")
            << QByteArray::fromHex("0204") << QByteArray::fromHex("02020403" "05");
        // An empty message still gets STX, ETX and a checksum equal to the ETX itself.
        QTest::newRow("empty message") << QByteArray() << QByteArray::fromHex("020303");
    }
    void framing()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, frame);
        QCOMPARE(build(message).toHex(' '), frame.toHex(' '));
    }

    void escapeAndCrc()
    {
        // Stuffing works in place: 10 03 10 41 becomes 10 10, 10 03, 10 10, 41.
        QByteArray stuffed = QByteArray::fromHex("10 03 10 41");
        escape(stuffed);
        QCOMPARE(stuffed.toHex(' '), QByteArray("10 10 10 03 10 10 41"));
        // crc is a plain XOR: an empty array gives 0, and ff^0f gives f0.
        QCOMPARE(crc(QByteArray()), uint8_t(0));
        QCOMPARE(crc(QByteArray::fromHex("ff0f")), uint8_t(0xf0));
    }

    void send_data()
    {
        QTest::addColumn<bool>("appSide");
        QTest::addColumn<QByteArray>("message");
        // Bytes already on the line when the send begins.
        QTest::addColumn<Script>("waiting");
        QTest::addColumn<Script>("peer");
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QList<QByteArray>>("received");
        QTest::addColumn<QList<int>>("waits");
        QTest::addColumn<QList<int>>("pauses");
        QTest::addColumn<QStringList>("errors");

        // The message holds both DLE and ETX, so every frame in these rows also exercises stuffing
        // on the wire.
        const QByteArray msg = QByteArray::fromHex("411003");
        const QByteArray frame = build(msg);
        const QByteArray peerMsg = QByteArray::fromHex("55 00");
        // The peer's whole turn: its framed message followed by the EOT it sends after our ACK.
        const Script peerFrame = bytes(build(peerMsg)) + byte(EOT);
        // STX, 55 00 ETX checksum, then the EOT after our ACK.
        const QList<int> peerFrameWaits {5000, 500, 500, 500, 500, 500};
        const QStringList failed {QStringLiteral("error in line 548")};
        const QStringList conflict {QStringLiteral("Conflict")};
        const QList<QByteArray> none;

        // ENQ, an ACK after a 500 ms wait, the frame, an ACK after another 500 ms wait, then EOT:
        // two waits, no pause and nothing logged.
        QTest::newRow("granted and acknowledged")
            << false << msg << Script() << byte(ACK) + byte(ACK) << ctl(ENQ) + frame + ctl(EOT) << true << none
            << repeated(2, 500) << QList<int>() << QStringList();
        // Five ENQs each time out at 500 ms before the link gives up with EOT; no pause follows an
        // unanswered request.
        QTest::newRow("silent peer: five ENQs, EOT, 548")
            << false << msg << Script() << Script() << ctl(ENQ, 5) + ctl(EOT) << false << none << repeated(5, 500)
            << QList<int>() << failed;
        // Each NAK costs a 500 ms pause before the next ENQ, and there are still five ENQs in all.
        QTest::newRow("NAK to every ENQ: pause after each, then 548")
            << false << msg << Script() << times(5, byte(NAK)) << ctl(ENQ, 5) + ctl(EOT) << false << none
            << repeated(5, 500) << repeated(5, 500) << failed;
        // The initial look finds the peer's ENQ, so the link ACKs it, takes the frame, ACKs that
        // and reads the EOT before writing its own ENQ; the peer's message comes back in theirs.
        QTest::newRow("the peer's ENQ already on the line is answered before ours")
            << false << msg << byte(ENQ) << peerFrame + byte(ACK) + byte(ACK)
            << ctl(ACK, 2) + ctl(ENQ) + frame + ctl(EOT) << true << QList<QByteArray> {peerMsg}
            << peerFrameWaits + repeated(2, 500) << QList<int>() << QStringList();
        // The ACK already waiting is read and dropped by the initial look, and the five scripted
        // waits then time out, so it never counts as a grant.
        QTest::newRow("a stale ACK on the line is not the answer to our ENQ")
            << false << msg << byte(ACK) << Script() << ctl(ENQ, 5) + ctl(EOT) << false << none << repeated(5, 500)
            << QList<int>() << failed;
        // With appSide true the link yields after a conflict: it waits 1500 ms for the peer's
        // repeated ENQ, receives the peer's message, then starts its own handshake again.
        QTest::newRow("conflict on the software's line: its message first, then ours")
            << true << msg << Script() << byte(ENQ) + byte(ENQ) + peerFrame + byte(ACK) + byte(ACK)
            << ctl(ENQ) + ctl(ACK, 2) + ctl(ENQ) + frame + ctl(EOT) << true << QList<QByteArray> {peerMsg}
            << QList<int> {500, 1500} + peerFrameWaits + repeated(2, 500) << QList<int>() << conflict;
        // With appSide false the link waits 1000 ms after the conflict; an ACK there grants the
        // ENQ already written, so no second ENQ goes out.
        QTest::newRow("conflict with a peer that gives way: its ACK grants our ENQ")
            << false << msg << Script() << byte(ENQ) + byte(ACK) + byte(ACK) << ctl(ENQ) + frame + ctl(EOT) << true
            << none << QList<int> {500, 1000, 500} << QList<int>() << conflict;
        // Each conflict followed by silence starts a fresh handshake and logs Conflict: 101 ENQs
        // and 101 Conflict lines, then EOT and the failure.
        QTest::newRow("conflicts with a peer that never asks again: 548 after 100 handshakes")
            << false << msg << Script() << times(101, byte(ENQ) + silence()) << ctl(ENQ, 101) + ctl(EOT) << false
            << none << times(101, QList<int> {500, 1000}) << QList<int>() << lines(101, QStringLiteral("Conflict")) + failed;
        // A byte that is none of ACK, NAK or ENQ leads to a new ENQ without any log line.
        QTest::newRow("noise to ENQ starts a new handshake quietly")
            << false << msg << Script() << byte(0x55) + byte(ACK) + byte(ACK) << ctl(ENQ, 2) + frame + ctl(EOT)
            << true << none << repeated(3, 500) << QList<int>() << QStringList();
        // Noise has its own limit: 101 ENQs are written before the EOT, against five when the peer
        // is silent.
        QTest::newRow("noise to every ENQ: 548 after 100 handshakes")
            << false << msg << Script() << times(101, byte(0x55)) << ctl(ENQ, 101) + ctl(EOT) << false << none
            << repeated(101, 500) << QList<int>() << failed;
        // The ENQ gets an ACK; the three writings get no answer, a NAK and an ACK. That is one
        // wait per answer, four in all.
        QTest::newRow("frame acknowledged at the third writing")
            << false << msg << Script() << byte(ACK) + silence() + byte(NAK) + byte(ACK)
            << ctl(ENQ) + frame + frame + frame + ctl(EOT) << true << none << repeated(4, 500) << QList<int>()
            << QStringList();
        // An ENQ in answer to a frame is treated like silence, and the frame is written again.
        QTest::newRow("ENQ to the first writing counts as no answer")
            << false << msg << Script() << byte(ACK) + byte(ENQ) + byte(ACK) << ctl(ENQ) + frame + frame + ctl(EOT)
            << true << none << repeated(3, 500) << QList<int>() << QStringList();
        // One wait for the ENQ plus one for each of the ten writings gives the 11 waits.
        QTest::newRow("frame never acknowledged: ten writings, EOT, 548")
            << false << msg << Script() << byte(ACK) << ctl(ENQ) + frame.repeated(10) + ctl(EOT) << false << none
            << repeated(11, 500) << QList<int>() << failed;
        // The limit applies before stuffing: 1025 bytes fail with nothing written and no wait.
        QTest::newRow("message over 1024 bytes is refused without touching the line")
            << false << QByteArray(1025, 'A') << Script() << byte(ACK) << QByteArray() << false << none
            << QList<int>() << QList<int>() << QStringList {QStringLiteral("message too long (1025 bytes), not sent")};
        // After the second writing times out, the peer's ENQ is answered with ACK and its frame is
        // received and acknowledged; send still returns true and no EOT is written.
        QTest::newRow("peer takes the line after the second writing")
            << false << msg << Script() << byte(ACK) + silence() + byte(ENQ) + peerFrame
            << ctl(ENQ) + frame + frame + ctl(ACK) + ctl(ACK) << true << QList<QByteArray> {peerMsg}
            << repeated(3, 500) + peerFrameWaits << QList<int>() << QStringList();
    }
    void send()
    {
        QFETCH(bool, appSide);
        QFETCH(QByteArray, message);
        QFETCH(Script, waiting);
        QFETCH(Script, peer);
        QFETCH(QByteArray, written);
        QFETCH(bool, sent);
        QFETCH(QList<QByteArray>, received);
        QFETCH(QList<int>, waits);
        QFETCH(QList<int>, pauses);
        QFETCH(QStringList, errors);

        // Captures the log for the whole send, so errorLines sees every message the link writes.
        LogCapture capture;
        ScriptedChannel channel(peer, waiting);
        Korvel2Link link(channel, appSide, LOGGER);
        // Collects any peer messages the link takes in while sending.
        QList<QByteArray> theirs;
        QCOMPARE(link.send(message, theirs), sent);
        QCOMPARE(channel.written.toHex(' '), written.toHex(' '));
        QCOMPARE(theirs, received);
        QCOMPARE(channel.waits, waits);
        QCOMPARE(channel.pauses, pauses);
        QCOMPARE(errorLines(capture), errors);
    }

    void receive_data()
    {
        QTest::addColumn<Script>("peer");
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<QByteArray>("result");
        // Every wait but the 500 ms ones inside a frame: the caller's ENQ wait, the 5000 ms STX waits.
        QTest::addColumn<QList<int>>("longWaits");
        QTest::addColumn<QStringList>("errors");

        const QByteArray msg = QByteArray::fromHex("411003");
        const Script frame = bytes(build(msg));
        Script badFrame = frame;
        // Flipping every bit of the checksum byte keeps the frame's length but makes its checksum
        // wrong.
        badFrame.last() ^= 0xff;
        // 1024 DLEs, the largest message, which stuffing doubles to 2048 bytes.
        const QByteArray full(1024, char(0x10));
        const QByteArray tooLong(1025, 'A');

        // receive(10) waits 10 ms for an ENQ; with silence it writes nothing, returns an empty
        // result and logs nothing.
        QTest::newRow("silent port: one short wait, nothing logged")
            << Script() << QByteArray() << QByteArray() << QList<int> {10} << QStringList();
        // An ACK to the ENQ, a 5000 ms wait for STX, 500 ms per frame byte (filtered out below),
        // an ACK to the frame, then EOT.
        QTest::newRow("message received and acknowledged")
            << byte(ENQ) + frame + byte(EOT) << ctl(ACK, 2) << msg << QList<int> {10, 5000} << QStringList();
        // The bad checksum is answered with NAK, and the link waits another 5000 ms for the
        // repeated STX.
        QTest::newRow("bad checksum: NAK, then the repeated frame is accepted")
            << byte(ENQ) + badFrame + frame + byte(EOT) << ctl(ACK) + ctl(NAK) + ctl(ACK) << msg
            << QList<int> {10, 5000, 5000} << QStringList();
        // A gap inside a frame gets neither ACK nor NAK, and the link goes back to waiting 5000 ms
        // for STX.
        QTest::newRow("byte missing inside a frame: no answer, the repeated frame is accepted")
            << byte(ENQ) + byte(STX) + byte(0x41) + silence() + frame + byte(EOT) << ctl(ACK, 2) << msg
            << QList<int> {10, 5000, 5000} << QStringList();
        QTest::newRow("1024 bytes (stuffed to 2048) fit")
            << byte(ENQ) + bytes(build(full)) + byte(EOT) << ctl(ACK, 2) << full << QList<int> {10, 5000}
            << QStringList();
        // The oversized frame gets no answer; three more 5000 ms waits for STX follow before the
        // error is logged.
        QTest::newRow("1025 bytes are a receive error")
            << byte(ENQ) + bytes(build(tooLong)) << ctl(ACK) << QByteArray()
            << QList<int> {10, 5000, 5000, 5000, 5000} << QStringList {QStringLiteral("error in line 421")};
        // The copy sent after the final ACK is read again and acknowledged again, which makes
        // three ACKs.
        QTest::newRow("frame repeated after the final ACK is read again")
            << byte(ENQ) + frame + frame + byte(EOT) << ctl(ACK, 3) << msg << QList<int> {10, 5000}
            << QStringList();
        // After the final ACK, a single unexpected byte followed by silence ends the receive with
        // the message.
        QTest::newRow("one stray byte after the final ACK, then quiet")
            << byte(ENQ) + frame + byte(0x55) << ctl(ACK, 2) << msg << QList<int> {10, 5000} << QStringList();
        QTest::newRow("two stray bytes after the final ACK are a receive error")
            << byte(ENQ) + frame + byte(0x55) + byte(0x55) + frame + byte(EOT) << ctl(ACK, 3) << msg
            << QList<int> {10, 5000, 5000} << QStringList();
        // Each wait for ENQ uses the caller's 10 ms: 99 noise bytes plus the ENQ make 100 such
        // waits.
        QTest::newRow("99 noise bytes before ENQ are skipped")
            << times(99, byte(0x55)) + byte(ENQ) + frame + byte(EOT) << ctl(ACK, 2) << msg
            << repeated(100, 10) + QList<int> {5000} << QStringList();
        // The hundredth byte that is not ENQ ends the receive with an error, and nothing is
        // written.
        QTest::newRow("100 noise bytes instead of ENQ: 384")
            << times(100, byte(0x55)) << QByteArray() << QByteArray() << repeated(100, 10)
            << QStringList {QStringLiteral("error in line 384")};
        QTest::newRow("no STX after our ACK: 421")
            << byte(ENQ) << ctl(ACK) << QByteArray() << QList<int> {10, 5000}
            << QStringList {QStringLiteral("error in line 421")};
        // A second ENQ before STX is acknowledged again and costs another 5000 ms STX wait.
        QTest::newRow("repeated ENQ is acknowledged again")
            << byte(ENQ) + byte(ENQ) + frame + byte(EOT) << ctl(ACK, 3) << msg << QList<int> {10, 5000, 5000}
            << QStringList();
        // The first eleven ENQs are acknowledged; the twelfth brings the error, so the ACKs stop
        // at 11.
        QTest::newRow("eleventh repeated ENQ: 531")
            << times(12, byte(ENQ)) << ctl(ACK, 11) << QByteArray() << QList<int> {10} + repeated(11, 5000)
            << QStringList {QStringLiteral("error in line 531")};
        // Each of the eleven bad frames gets a NAK before the error.
        QTest::newRow("eleventh bad checksum: 537")
            << byte(ENQ) + times(11, badFrame) << ctl(ACK) + ctl(NAK, 11) << QByteArray()
            << QList<int> {10} + repeated(11, 5000) << QStringList {QStringLiteral("error in line 537")};
        // All twelve copies of the good frame get an ACK, and the error comes after the last.
        QTest::newRow("eleventh repetition of an acknowledged frame: 543")
            << byte(ENQ) + times(12, frame) << ctl(ACK, 12) << QByteArray() << QList<int> {10, 5000}
            << QStringList {QStringLiteral("error in line 543")};
        // A hundred stray bytes each end a 5000 ms STX wait, after which the link stops without a
        // log line.
        QTest::newRow("100 stray bytes instead of STX: given up quietly")
            << byte(ENQ) + times(100, byte(0x55)) << ctl(ACK) << QByteArray() << QList<int> {10} + repeated(100, 5000)
            << QStringList();
    }
    void receive()
    {
        QFETCH(Script, peer);
        QFETCH(QByteArray, written);
        QFETCH(QByteArray, result);
        QFETCH(QList<int>, longWaits);
        QFETCH(QStringList, errors);

        LogCapture capture;
        ScriptedChannel channel(peer);
        Korvel2Link link(channel, false, LOGGER);
        QCOMPARE(link.receive(10).toHex(' '), result.toHex(' '));
        QCOMPARE(channel.written.toHex(' '), written.toHex(' '));
        // The 500 ms waits inside frames grow with frame length, so only the other waits are
        // compared.
        QList<int> waits = channel.waits;
        waits.removeAll(500);
        QCOMPARE(waits, longWaits);
        QCOMPARE(errorLines(capture), errors);
        // Together with the comparison above, this shows receive logs nothing but the expected
        // errors.
        QVERIFY2(capture.messages(LOGGER).size() == errors.size(), "nothing but the errors is logged");
    }
};

QTEST_GUILESS_MAIN(TestKorvel2Link)
#include "tst_korvel2link.moc"
