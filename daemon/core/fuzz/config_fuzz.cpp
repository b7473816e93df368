// libFuzzer target: the configuration readers of q8mdd (CConfig, and its
// writers) and of q8scan (which reads InstallPath with ConfReadKey).
//
// The input is the daemon configuration (-f), optionally followed by a line
// "--" and the install configuration. Both are written to a scratch folder and
// read by a fresh CConfig; then the writers (EULA, proxy) rewrite the scratch
// daemon configuration from values the input chose, and what they wrote must
// read back.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fuzz/scratch.h"
#include "common/io.h"
#include "common/unique_fd.h"
#include "daemon/core/common_config.h"
#include "daemon/core/conf_file.h"
#include "daemon/core/config.h"

namespace {

std::string g_conf, g_install;

void WriteFile(const std::string& path, std::string_view bytes) {
    q8::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || q8::WriteAll(fd.get(), bytes.data(), bytes.size()) != 0) ::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_conf = q8fuzz::ScratchDir() + "/q8mdd.conf";
    g_install = q8fuzz::ScratchDir() + "/q8md.install.conf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t cut = text.find("\n--\n");
    const std::string_view conf = text.substr(0, cut);
    const std::string_view install = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 4);
    WriteFile(g_conf, conf);
    WriteFile(g_install, install);

    std::string strScanInstall;  // q8scan's whole configuration
    (void)ConfReadKey(g_install.c_str(), "InstallPath", strScanInstall);

    CConfig config(g_conf.c_str(), g_install.c_str());
    (void)CConfig::ProductTypeOf(config.GetProductName());

    // The writers take their values from the input's own last bytes.
    const uint8_t pick = size > 0 ? data[size - 1] : 0;
    const bool bAgree = (pick & 1) != 0;
    (void)config.SetEula(bAgree);
    const std::string server = std::string(conf.substr(0, pick % 48));
    const int nPort = static_cast<int>(pick) * 300 - 2;
    if (config.SetProxyUse(pick & 2 ? 1 : 0, server.c_str(), nPort) == 0 && ConfValueIsSafe(server)) {
        std::string value;
        if (!ConfReadKey(g_conf.c_str(), "UpdateProxyPort", value) || ConfInt(value) != nPort) __builtin_trap();
    }

    // The generic reader over the same file, as the other programs use it.
    CCommonConfig common;
    if (common.LoadConf(g_conf.c_str()) == 0) {
        std::string value;
        (void)common.GetValue("InstallPath", value);
        (void)common.SetValue("LogLevel", "3");
        (void)common.UnLoadConf();
    }
    return 0;
}
