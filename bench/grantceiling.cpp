// The fastest a grant-paced stream can go on a link: a relay that does no work but answer each grant with a full DATA record.
#include "grantceiling.h"

#include "fakeusbregister.h"
#include "ptyend.h"
#include "ptypair.h"
#include "tlvcodec.h"
#include "usbregisterend.h"

#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

// Builds the one reply both relays send: a channel-0 DATA record whose value is TLV_MAX_VALUE
// filler bytes, the largest value one record can carry, so every grant is answered with as much
// data as a single record allows.
QByteArray fullRecord()
{
    return tlvEncode(TlvField(LNK_TLV_RX_DATA0, QByteArray(TLV_MAX_VALUE, char(0x5A))));
}

// The few libusb calls the answering thread makes, resolved from the double.
struct Libusb
{
    using Init = int (*)(void **);
    using GetDeviceList = long (*)(void *, void ***);
    using FreeDeviceList = void (*)(void **, int);
    using Open = int (*)(void *, void **);
    using ClaimInterface = int (*)(void *, int);
    using BulkTransfer = int (*)(void *, unsigned char, unsigned char *, int, int *, unsigned int);
    using Close = void (*)(void *);
    using Command = int (*)(const char *, char *, int);

    // FAKEUSB_DIR is set only around dlopen and removed right after, so the bench's environment is
    // left as it was once the double has read it.
    bool load(const QString &busDir)
    {
        // The double serves its control socket in the directory named when it is loaded.
        qputenv("FAKEUSB_DIR", busDir.toLocal8Bit());
        // RTLD_NOW binds every symbol at load, so a double with an unresolvable symbol fails here
        // rather than at its first call; RTLD_LOCAL keeps the double's symbols out of the global
        // namespace.
        void *lib = dlopen(POBRID_LIBUSB_DOUBLE, RTLD_NOW | RTLD_LOCAL);
        qunsetenv("FAKEUSB_DIR");
        if (!lib)
            return false;
        init = Init(dlsym(lib, "libusb_init"));
        getDeviceList = GetDeviceList(dlsym(lib, "libusb_get_device_list"));
        freeDeviceList = FreeDeviceList(dlsym(lib, "libusb_free_device_list"));
        open = Open(dlsym(lib, "libusb_open"));
        claimInterface = ClaimInterface(dlsym(lib, "libusb_claim_interface"));
        bulkTransfer = BulkTransfer(dlsym(lib, "libusb_bulk_transfer"));
        close = Close(dlsym(lib, "libusb_close"));
        command = Command(dlsym(lib, "fakeusb_command"));
        // True only when every entry point resolved; usb() stops on false, so no call is made
        // through a null pointer left by dlsym.
        return init && getDeviceList && freeDeviceList && open && claimInterface && bulkTransfer && close && command;
    }

    Init init = nullptr;
    GetDeviceList getDeviceList = nullptr;
    FreeDeviceList freeDeviceList = nullptr;
    Open open = nullptr;
    ClaimInterface claimInterface = nullptr;
    BulkTransfer bulkTransfer = nullptr;
    Close close = nullptr;
    Command command = nullptr;
};

}

namespace GrantCeiling {

LinkProbe::Throughput usb(int durationMs, QString *error)
{
    // The double can be loaded into a process once: its socket directory lives as long as the process.
    static QTemporaryDir busDir;
    static Libusb libusb;
    // All three statics are set on the first call only: later calls reuse the same directory and
    // library, and if that first load failed, every later call fails too.
    static const bool loaded = busDir.isValid() && libusb.load(busDir.path());
    if (!loaded) {
        *error = QStringLiteral("the libusb double could not be loaded into the bench");
        return {};
    }
    char reply[64] = {};
    // Asks the double to add a device; the reply text is parsed as the device id that both the
    // control connection and the register end use below.
    if (libusb.command("add 9 1.1", reply, sizeof reply) < 0) {
        *error = QStringLiteral("the double took no device");
        return {};
    }
    const int deviceId = atoi(reply);
    void *context = nullptr;
    void **list = nullptr;
    void *handle = nullptr;
    // The device list is asked for only when init succeeds; a failed init yields -1, which the
    // check below treats like an empty list.
    const long devices = libusb.init(&context) == 0 ? libusb.getDeviceList(context, &list) : -1;
    // The device just added is the last one the list holds.
    if (devices < 1 || libusb.open(list[devices - 1], &handle) != 0 || libusb.claimInterface(handle, 3) != 0) {
        *error = QStringLiteral("the double's device could not be opened");
        return {};
    }
    // The list is freed only after the open and the claim, since list[devices - 1] is read until
    // then.
    libusb.freeDeviceList(list, 1);

    // done is the relay thread's only stop signal; it is read once per loop, so after it is set
    // the thread ends within one read timeout (100 ms) plus one write timeout (1000 ms).
    std::atomic<bool> done {false};
    std::thread relay([&] {
        QByteArray record = fullRecord();
        unsigned char in[1024];
        while (!done) {
            int got = 0;
            // A failed or empty read, including the 100 ms timeout, just loops to check done
            // again; any non-empty read counts as one grant and gets one record, however many
            // grants its bytes hold.
            if (libusb.bulkTransfer(handle, 0x8B, in, sizeof in, &got, 100) != 0 || got == 0)
                continue;
            int sent = 0;
            // The outcome of the write is not checked: a short or failed write is not retried, and
            // the loop goes back to reading.
            libusb.bulkTransfer(handle, 0x0A, reinterpret_cast<unsigned char *>(record.data()), int(record.size()), &sent, 1000);
        }
    });
    LinkProbe::Throughput result;
    {
        // The register's end talks to the same double through the control socket in busDir; the
        // block closes before done is set, so this connection is gone while the relay thread still
        // runs.
        FakeUsbRegister bus(QDir(busDir.path()).filePath(QStringLiteral("fakeusb.sock")), deviceId);
        if (bus.connectToBus(5000)) {
            UsbRegisterEnd end(bus, deviceId, true);
            end.setFinePolling(true);
            // stream is called only once the relay thread is running, since it needs something
            // already answering grants.
            result = LinkProbe::stream(end, durationMs, error);
        } else {
            *error = QStringLiteral("no control socket in the bench");
        }
    }
    // Stop order matters: the thread is told to end and joined before the handle it uses is
    // closed.
    done = true;
    relay.join();
    libusb.close(handle);
    return result;
}

LinkProbe::Throughput pty(int durationMs, QString *error)
{
    PtyPair line;
    PtyEnd end;
    if (!line.isValid() || !end.open(line.slaveName())) {
        *error = QStringLiteral("no pseudo-terminal");
        return {};
    }
    std::atomic<bool> done {false};
    const int fd = line.masterFd();
    std::thread relay([&] {
        const QByteArray record = fullRecord();
        // A grant record is three bytes.
        int buffered = 0;
        char in[256];
        while (!done) {
            pollfd p {fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::read(fd, in, sizeof in);
            if (n <= 0)
                continue;
            // Each whole three bytes gets one record and the remainder is kept: a read of 7 bytes
            // answers twice and keeps 1, which the next read's first 2 bytes complete. The bytes
            // themselves are never parsed.
            for (buffered += int(n); buffered >= 3; buffered -= 3) {
                qsizetype written = 0;
                while (written < record.size()) {
                    // Short writes are resumed at the unsent offset; EAGAIN and EINTR are retried,
                    // and any other error ends the thread, after which stream gets no more records
                    // and reports a stall.
                    const ssize_t w = ::write(fd, record.constData() + written, size_t(record.size() - written));
                    if (w > 0)
                        written += w;
                    else if (errno != EAGAIN && errno != EINTR)
                        return;
                }
            }
        }
    });
    // The relay is already running here; done is set only after stream returns, and join then
    // waits at most one 100 ms poll.
    const LinkProbe::Throughput result = LinkProbe::stream(end, durationMs, error);
    done = true;
    relay.join();
    return result;
}

}
