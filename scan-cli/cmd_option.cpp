/*
 * Hands out one process-wide option set, created on first use.
 */
#include "scan-cli/cmd_option.h"

namespace q8scan {

CCmdOption* CCmdOption::GetInstance() {
    static CCmdOption instance;
    return &instance;
}

}  // namespace q8scan
