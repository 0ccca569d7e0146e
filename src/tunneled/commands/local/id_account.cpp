// Read once: the account is the same for every tunnel and never changes while the process runs.
#include "tunneled/commands/local/id_account.hpp"

#include "console/settings.hpp"

namespace ftptunnel {

const IdCredentials& id_account()
{
    static const IdCredentials account{environment("FTPTUNNEL_ID_USER"), environment("FTPTUNNEL_ID_TOKEN")};
    return account;
}

}  // namespace ftptunnel
