// The run-time binding to libusb-1.0: loading, resolving and the thin wrappers.
#include "usblib.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QMutexLocker>

namespace {

// The bare file name; instance() joins it to the executable's directory, and no other location is
// tried.
const char LIBRARY_FILE[] = "libusb-1.0.so.0";
// USB allows at most 7 hubs between the root hub and a device.
constexpr int MAX_PORT_DEPTH = 8;
// Buffer size for stringDescriptor(). The ASCII call writes at most this many bytes, and the
// result is then cut at its first zero byte.
constexpr int STRING_DESCRIPTOR_SIZE = 1024;

}

UsbLib::UsbLib() = default;

UsbLib::~UsbLib() = default;

// Each call takes the load lock and tries a load only while the file is not loaded. A failed open
// is therefore retried by every later caller. Once the file is loaded, even with a required entry
// point missing, no further load happens here, so isComplete() stays false until unload().
UsbLib *UsbLib::instance()
{
    // A function-local static: the language builds it once, thread-safely, on the first call and
    // destroys it at process exit.
    static UsbLib lib;
    // The same lock guards m_problem, which newProblem() reads, so a load never races a report of
    // its result.
    QMutexLocker locker(&lib.m_loadLock);
    if (!lib.isLoaded()) {
        // Only the copy beside the executable is used, never the system's search path.
        lib.setFileName(QCoreApplication::applicationDirPath() + QDir::separator() + QLatin1String(LIBRARY_FILE));
        // The result is dropped; callers learn the outcome from isComplete() and newProblem().
        lib.load();
    }
    return &lib;
}

bool UsbLib::load()
{
    // QLibrary::load() fails when the file cannot be opened or its own dependencies cannot be
    // satisfied.
    if (!QLibrary::load()) {
        qDebug() << QStringLiteral("<%1> load error [%2]").arg(fileName(), errorString());
        // The loader's text names the file it tried.
        m_problem = errorString();
        return false;
    }
    if (!isLoaded())
        return false;
    try {
        // resolveAll() stops at the first missing required symbol by throwing. The library stays
        // loaded, the entry points resolved before it stay set, and m_complete stays false.
        resolveAll();
    } catch (const Exception &e) {
        qDebug() << QStringLiteral("error resolve %1").arg(e.whatQString());
        // The exception carries the missing symbol's name, so the message names both the file and
        // the entry point it lacks.
        m_problem = QStringLiteral("%1 lacks %2 (too old a libusb?)").arg(fileName(), e.whatQString());
        return false;
    }
    m_problem.clear();
    // Set only after every required pointer is stored. The atomic's default ordering makes those
    // stores visible to any thread that reads true from isComplete().
    m_complete = true;
    return true;
}

// The problem is returned only when it differs from the one last returned. For example, the first
// call after a failed resolve returns "X lacks Y", the next returns an empty string, and a
// different later problem is returned once. An empty m_problem always yields an empty string.
QString UsbLib::newProblem()
{
    QMutexLocker locker(&m_loadLock);
    if (m_problem == m_reportedProblem)
        return QString();
    m_reportedProblem = m_problem;
    return m_problem;
}

// Clears m_complete first, so isComplete() turns false before the pointers are nulled and the code
// is unmapped.
void UsbLib::unload()
{
    m_complete = false;
    clearEntryPoints();
    QLibrary::unload();
}

// Each required symbol goes through loadMethod(), which throws on the first null result. The
// strerror fallback is the only required entry point with a second source.
void UsbLib::resolveAll()
{
    m_init = loadMethod<decltype(m_init)>("libusb_init");
    m_exit = loadMethod<decltype(m_exit)>("libusb_exit");
    try {
        m_strError = loadMethod<decltype(m_strError)>("libusb_strerror");
    } catch (const Exception &) {
        // Older libusb has no error texts of its own; the C library's strerror,
        // found through the library's dependencies, takes the same argument.
        m_strError = loadMethod<decltype(m_strError)>("strerror");
    }
    m_open = loadMethod<decltype(m_open)>("libusb_open");
    m_close = loadMethod<decltype(m_close)>("libusb_close");
    m_getDevice = loadMethod<decltype(m_getDevice)>("libusb_get_device");
    m_claimInterface = loadMethod<decltype(m_claimInterface)>("libusb_claim_interface");
    m_releaseInterface = loadMethod<decltype(m_releaseInterface)>("libusb_release_interface");
    m_openPidVid = loadMethod<decltype(m_openPidVid)>("libusb_open_device_with_vid_pid");
    m_clearHalt = loadMethod<decltype(m_clearHalt)>("libusb_clear_halt");
    m_resetDevice = loadMethod<decltype(m_resetDevice)>("libusb_reset_device");
    m_setAutoDetachKernelDriver =
        loadMethod<decltype(m_setAutoDetachKernelDriver)>("libusb_set_auto_detach_kernel_driver");
    m_controlTransfer = loadMethod<decltype(m_controlTransfer)>("libusb_control_transfer");
    m_bulkTransfer = loadMethod<decltype(m_bulkTransfer)>("libusb_bulk_transfer");
    m_getActiveConfigDescriptor =
        loadMethod<decltype(m_getActiveConfigDescriptor)>("libusb_get_active_config_descriptor");
    m_freeConfigDescriptor = loadMethod<decltype(m_freeConfigDescriptor)>("libusb_free_config_descriptor");
    m_attachKernelDriver = loadMethod<decltype(m_attachKernelDriver)>("libusb_attach_kernel_driver");
    m_detachKernelDriver = loadMethod<decltype(m_detachKernelDriver)>("libusb_detach_kernel_driver");
    m_activeKernelDriver = loadMethod<decltype(m_activeKernelDriver)>("libusb_kernel_driver_active");
    m_maxPacketSize = loadMethod<decltype(m_maxPacketSize)>("libusb_get_max_packet_size");
    m_getConfiguration = loadMethod<decltype(m_getConfiguration)>("libusb_get_configuration");
    m_setConfiguration = loadMethod<decltype(m_setConfiguration)>("libusb_set_configuration");
    m_deviceList = loadMethod<decltype(m_deviceList)>("libusb_get_device_list");
    m_freeDeviceList = loadMethod<decltype(m_freeDeviceList)>("libusb_free_device_list");
    m_stringDescriptor = loadMethod<decltype(m_stringDescriptor)>("libusb_get_string_descriptor_ascii");
    m_deviceDescriptor = loadMethod<decltype(m_deviceDescriptor)>("libusb_get_device_descriptor");
    m_busNumber = loadMethod<decltype(m_busNumber)>("libusb_get_bus_number");
    m_devicePath = loadMethod<decltype(m_devicePath)>("libusb_get_port_numbers");
    m_hotplugRegisterCallback =
        loadMethod<decltype(m_hotplugRegisterCallback)>("libusb_hotplug_register_callback");
    m_hotplugDeregisterCallback =
        loadMethod<decltype(m_hotplugDeregisterCallback)>("libusb_hotplug_deregister_callback");
    m_handleEvents = loadMethod<decltype(m_handleEvents)>("libusb_handle_events");
    // This uses resolve() directly instead of loadMethod(), so a missing symbol leaves the pointer
    // null instead of failing the whole load. canInterruptEventHandler() tests exactly this
    // pointer.
    m_interruptEventHandler =
        reinterpret_cast<decltype(m_interruptEventHandler)>(resolve("libusb_interrupt_event_handler"));
}

// Must null every pointer resolveAll() sets. A pointer left out would still point into the
// unloaded library after unload().
void UsbLib::clearEntryPoints()
{
    m_init = nullptr;
    m_exit = nullptr;
    m_strError = nullptr;
    m_open = nullptr;
    m_close = nullptr;
    m_getDevice = nullptr;
    m_claimInterface = nullptr;
    m_releaseInterface = nullptr;
    m_openPidVid = nullptr;
    m_clearHalt = nullptr;
    m_resetDevice = nullptr;
    m_setAutoDetachKernelDriver = nullptr;
    m_controlTransfer = nullptr;
    m_bulkTransfer = nullptr;
    m_getActiveConfigDescriptor = nullptr;
    m_freeConfigDescriptor = nullptr;
    m_attachKernelDriver = nullptr;
    m_detachKernelDriver = nullptr;
    m_activeKernelDriver = nullptr;
    m_maxPacketSize = nullptr;
    m_getConfiguration = nullptr;
    m_setConfiguration = nullptr;
    m_deviceList = nullptr;
    m_freeDeviceList = nullptr;
    m_stringDescriptor = nullptr;
    m_deviceDescriptor = nullptr;
    m_busNumber = nullptr;
    m_devicePath = nullptr;
    m_hotplugRegisterCallback = nullptr;
    m_hotplugDeregisterCallback = nullptr;
    m_handleEvents = nullptr;
    m_interruptEventHandler = nullptr;
}

int UsbLib::init(libusb_context **context) const
{
    return m_init(context);
}

// Requires a non-null pointer to a context. Nulling it afterwards lets callers such as the
// worker's close() and finish() test whether a live context remains.
void UsbLib::exit(libusb_context **context) const
{
    m_exit(*context);
    *context = nullptr;
}

// Returns text owned either by libusb or by the C library's strerror, depending on which was
// resolved. Callers copy it and do not free it.
const char *UsbLib::strError(int code) const
{
    return m_strError(code);
}

int UsbLib::open(libusb_device *device, libusb_device_handle **handle) const
{
    return m_open(device, handle);
}

void UsbLib::close(libusb_device_handle *handle) const
{
    m_close(handle);
}

libusb_device *UsbLib::getDevice(libusb_device_handle *handle) const
{
    return m_getDevice(handle);
}

int UsbLib::claimInterface(libusb_device_handle *handle, int interfaceNumber) const
{
    return m_claimInterface(handle, interfaceNumber);
}

int UsbLib::releaseInterface(libusb_device_handle *handle, int interfaceNumber) const
{
    return m_releaseInterface(handle, interfaceNumber);
}

libusb_device_handle *UsbLib::openPidVid(libusb_context *context, uint16_t vendorId, uint16_t productId) const
{
    return m_openPidVid(context, vendorId, productId);
}

int UsbLib::clearHalt(libusb_device_handle *handle, uint8_t endpoint) const
{
    return m_clearHalt(handle, endpoint);
}

int UsbLib::resetDevice(libusb_device_handle *handle) const
{
    return m_resetDevice(handle);
}

int UsbLib::setAutoDetachKernelDriver(libusb_device_handle *handle, int enable) const
{
    return m_setAutoDetachKernelDriver(handle, enable);
}

int UsbLib::controlTransfer(libusb_device_handle *handle, uint8_t requestType, uint8_t request, uint16_t value,
                            uint16_t index, unsigned char *data, uint16_t length, unsigned int timeoutMs) const
{
    return m_controlTransfer(handle, requestType, request, value, index, data, length, timeoutMs);
}

// libusb fills *transferred even when the call times out or fails. The worker's reader and writer
// rely on this to pass on or log partial data.
int UsbLib::bulkTransfer(libusb_device_handle *handle, uint8_t endpoint, unsigned char *data, int length,
                         int *transferred, unsigned int timeoutMs) const
{
    return m_bulkTransfer(handle, endpoint, data, length, transferred, timeoutMs);
}

int UsbLib::getActiveConfigDescriptor(libusb_device *device, libusb_config_descriptor **config) const
{
    return m_getActiveConfigDescriptor(device, config);
}

void UsbLib::freeConfigDescriptor(libusb_config_descriptor *config) const
{
    m_freeConfigDescriptor(config);
}

int UsbLib::attachKernelDriver(libusb_device_handle *handle, int interfaceNumber) const
{
    return m_attachKernelDriver(handle, interfaceNumber);
}

int UsbLib::detachKernelDriver(libusb_device_handle *handle, int interfaceNumber) const
{
    return m_detachKernelDriver(handle, interfaceNumber);
}

int UsbLib::activeKernelDriver(libusb_device_handle *handle, int interfaceNumber) const
{
    return m_activeKernelDriver(handle, interfaceNumber);
}

int UsbLib::maxPacketSize(libusb_device *device, uint8_t endpoint) const
{
    return m_maxPacketSize(device, endpoint);
}

// Every failure collapses to -1, so the libusb error code is not available to callers.
int UsbLib::getConfiguration(libusb_device_handle *handle) const
{
    int configuration = -1;
    if (m_getConfiguration(handle, &configuration) != LIBUSB_SUCCESS)
        return -1;
    return configuration;
}

int UsbLib::setConfiguration(libusb_device_handle *handle, int configuration) const
{
    return m_setConfiguration(handle, configuration);
}

// Returns the device count or a negative libusb error. The list is valid, and must be given back
// through freeDeviceList(), only when the count is non-negative.
ssize_t UsbLib::deviceList(libusb_context *context, libusb_device ***list) const
{
    return m_deviceList(context, list);
}

void UsbLib::freeDeviceList(libusb_device **list, int unrefDevices) const
{
    m_freeDeviceList(list, unrefDevices);
}

QByteArray UsbLib::stringDescriptor(libusb_device_handle *handle, uint8_t index) const
{
    // Filled with zeros, so a reply shorter than the buffer is followed by a zero byte.
    QByteArray text(STRING_DESCRIPTOR_SIZE, '\0');
    const int result = m_stringDescriptor(handle, index, reinterpret_cast<unsigned char *>(text.data()),
                                          STRING_DESCRIPTOR_SIZE);
    // A negative libusb error returns an empty array, which cannot be told apart from a descriptor
    // that is really empty.
    if (result < 0)
        return QByteArray();
    // The descriptor need not be terminated within the buffer; never read past it.
    const int length = int(qstrnlen(text.constData(), STRING_DESCRIPTOR_SIZE));
    // For example, a reply "ABCDE" followed by zeros gives length 5. A buffer with no zero byte at
    // all keeps all 1024 bytes.
    text.truncate(length);
    return text;
}

int UsbLib::deviceDescriptor(libusb_device *device, libusb_device_descriptor *descriptor) const
{
    return m_deviceDescriptor(device, descriptor);
}

uint8_t UsbLib::busNumber(libusb_device *device) const
{
    return m_busNumber(device);
}

// For example, a device reached through root port 1 and then port 4 of a hub gives result 2 and
// path {1, 4}.
int UsbLib::devicePath(libusb_device *device, QVector<unsigned char> &path) const
{
    path.clear();
    // Clearing before resizing makes all eight slots start at zero, whatever the vector held
    // before.
    path.resize(MAX_PORT_DEPTH);
    // The capacity passed is MAX_PORT_DEPTH. A deeper chain makes libusb return
    // LIBUSB_ERROR_OVERFLOW, and the path then falls into the zero-filled branch.
    const int result = m_devicePath(device, path.data(), MAX_PORT_DEPTH);
    if (result >= 0)
        path.resize(result);
    else
        path.fill(0);
    return result;
}

int UsbLib::hotplugRegisterCallback(libusb_context *context, int events, int flags, int vendorId, int productId,
                                    int deviceClass, libusb_hotplug_callback_fn callback, void *userData,
                                    int *callbackHandle) const
{
    return m_hotplugRegisterCallback(context, events, flags, vendorId, productId, deviceClass, callback, userData,
                                     callbackHandle);
}

void UsbLib::hotplugDeregisterCallback(libusb_context *context, int callbackHandle) const
{
    m_hotplugDeregisterCallback(context, callbackHandle);
}

int UsbLib::handleEvents(libusb_context *context) const
{
    return m_handleEvents(context);
}

// Calls the pointer without a check, so callers must test canInterruptEventHandler() first.
void UsbLib::interruptEventHandler(libusb_context *context) const
{
    m_interruptEventHandler(context);
}
