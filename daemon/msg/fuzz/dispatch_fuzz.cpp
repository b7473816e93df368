// libFuzzer target: q8mdd's socket as a client sees it. The input is the byte
// stream a client sends; the daemon's frame reader takes frames from it, every
// request type is run by its handler against a scratch install tree and
// database, and every reply is checked as a frame (see frame_stream.h).
//
// No scan, update or queue thread runs, so requests that hand work to them only
// leave it queued; the handlers' own parsing and database work all run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "daemon/core/db_access.h"
#include "daemon/core/db_log_adapter.h"
#include "daemon/core/fuzz/frame_stream.h"
#include "daemon/core/fuzz/scratch_install.h"
#include "daemon/core/log.h"
#include "daemon/core/socket.h"
#include "daemon/msg/msg_factory.h"

namespace {

q8fuzz::CFrameStream* g_pStream = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string strInstall = q8fuzz::MakeScratchInstall()->GetInstallPath();
    CDBAccess* pDB = CDBAccess::GetInstance();
    if (pDB->ConnectDB() == nullptr || pDB->Patch() != 0) ::abort();
    // Quarantine requests make their folder with its parents: it must be the
    // scratch install's, never the edition's default under /opt.
    if (pDB->update_INFO_quarantine_path((strInstall + "/quarantine").c_str()) != 0) ::abort();
    static CDBLogAdapter s_logDatabase(*pDB);
    CLog::GetInstance()->SetDatabase(&s_logDatabase);
    // A server of its own: a handler that closes the daemon's socket for an
    // update hand-over must not end the stream.
    static CSocket s_server;
    s_server.SetLogSink(CLog::GetInstance());
    static q8fuzz::CFrameStream s_stream(s_server);
    g_pStream = &s_stream;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CMsgFactory factory;
    g_pStream->Run(data, size, [](_packet* pReq, _packet* pRep) {
        std::unique_ptr<IMsg> pMsg(factory.Create(pReq->type));
        if (pMsg) (void)pMsg->Run(pReq, pRep);
    });
    return 0;
}
