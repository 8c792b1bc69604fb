// A resolver that never answers for names under "hang.test": preloaded into the service to hold a host lookup open.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>
#include <cstring>

namespace {

bool hangs(const char *node)
{
    static const char suffix[] = ".hang.test";
    const size_t length = node ? std::strlen(node) : 0;
    return length >= sizeof suffix - 1 && std::strcmp(node + length - (sizeof suffix - 1), suffix) == 0;
}

} // namespace

// Every other name goes to the C library's resolver. A hanging lookup gives
// up after a minute, so a test that fails never leaves a process stuck for good.
extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res)
{
    if (hangs(node)) {
        for (int i = 0; i < 60; ++i)
            ::sleep(1);
        return EAI_AGAIN;
    }
    using Real = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return real ? real(node, service, hints, res) : EAI_SYSTEM;
}
