// libFuzzer target: q8md-agentd's socket as a client sees it. The input is the
// byte stream a client sends; the agent's frame reader takes frames from it and
// its handlers answer (see daemon/core/fuzz/frame_stream.h for the checks).
//
// Request 45 starts the downloader on a thread of its own; the target answers
// it with the zeroed reply instead, so one input cannot start thousands of
// downloader processes. The frame reading around it is the same.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "agentd/agent_log.h"
#include "agentd/msg.h"
#include "daemon/core/command_id.h"
#include "daemon/core/fuzz/frame_stream.h"
#include "daemon/core/fuzz/scratch_install.h"
#include "daemon/core/socket.h"

namespace {

q8fuzz::CFrameStream* g_pStream = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CConfig* pConfig = q8fuzz::MakeScratchInstall();
    agent::CLog* pLog = agent::CLog::GetInstance();
    pLog->Open(pConfig->GetInstallPath(), pConfig->GetLogLevel(), pConfig->GetLogSize());
    static CSocket s_server;
    s_server.SetLogSink(pLog);
    s_server.SetCommandNameLookup(GetAgentCommandName);
    static q8fuzz::CFrameStream s_stream(s_server);
    g_pStream = &s_stream;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static agent::CMsgFactory factory;
    g_pStream->Run(data, size, [](_packet* pReq, _packet* pRep) {
        if (pReq->type == 45) return;
        std::unique_ptr<agent::IMsg> pMsg(factory.Create(pReq->type));
        if (pMsg) (void)pMsg->Run(pReq, pRep);
    });
    return 0;
}
