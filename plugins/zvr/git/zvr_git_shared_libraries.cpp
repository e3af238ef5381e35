#include "plugins/zvr/git/zvr_git_shared_libraries.h"

#include <mutex>
#include <thread>
#include <vector>

namespace
{

std::mutex               g_parkedMutex;
std::vector<std::thread> g_parkedFills;

} // namespace

void ZvrJoinLibraryCopyThreads()
{
    std::vector<std::thread> parked;
    {
        std::lock_guard lock( g_parkedMutex );
        parked.swap( g_parkedFills );
    }
    for( auto& t : parked )
        if( t.joinable() )
            t.join();
}
