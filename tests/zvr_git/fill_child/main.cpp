// A second process for the library-copy fill tests: it fills a copy the way
// a request of the program does, so that the tests can meet it at the copy's
// lock, kill it in the middle of a fill or watch it shut down.
//
//   ostrel-fill-child hold <copy> <ready-file> <owner>
//     fills the copy with "owner.txt" holding <owner>; once the files are
//     written it creates <ready-file> and waits until its standard input
//     closes before the fill function answers.
//   ostrel-fill-child abandon <copy> <ready-file>
//     starts a fill whose fill function never returns, cancels the request
//     once that function runs, prints the answer, then shuts down as the
//     program does; it says so if it got past the shutdown work.
//
// Either prints the fill's answer, the code's name and its message, on
// standard output and exits 0.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "plugins/zvr/git/libraries/zvr_library_fill.h"
#include "plugins/zvr/server/zvr_request_context.h"
#include "plugins/zvr/server/zvr_types.h"

namespace fs = std::filesystem;
namespace ws = veapi::workspace;

namespace
{

void touch( const fs::path& aPath )
{
    std::ofstream( aPath ).put( '\n' );
}


ws::WorkspaceError holdFill( const fs::path& aFolder, const fs::path& aReady,
                             const std::string& aOwner )
{
    std::ofstream( aFolder / "owner.txt" ) << aOwner;
    fs::create_directories( aFolder / "symbols" );
    std::ofstream( aFolder / "symbols" / "power.ostrel_sym" ) << "(symbol power)\n";
    touch( aReady );

    while( std::cin.get() != EOF )
    {
    }

    return ZvrOk();
}


ws::WorkspaceError endlessFill( const fs::path& aFolder, const fs::path& aReady,
                                std::atomic<bool>& aCancel )
{
    std::ofstream( aFolder / "owner.txt" ) << "abandoned";
    aCancel.store( true );
    touch( aReady );

    for( ;; )
        std::this_thread::sleep_for( std::chrono::hours( 1 ) );
}

} // namespace


int main( int argc, char** argv )
{
    const std::string  mode = argc >= 4 ? argv[1] : "";
    auto               cancel = std::make_shared<std::atomic<bool>>( false );
    ZVR_CANCEL_SCOPE   request( cancel );
    ws::WorkspaceError answer;

    if( mode == "hold" && argc == 5 )
    {
        const fs::path    ready = argv[3];
        const std::string owner = argv[4];

        answer = ZvrFillLibraryCopy( argv[2], [&]( const fs::path& aFolder ) {
            return holdFill( aFolder, ready, owner );
        } );
    }
    else if( mode == "abandon" && argc == 4 )
    {
        const fs::path ready = argv[3];

        answer = ZvrFillLibraryCopy( argv[2], [ready, cancel]( const fs::path& aFolder ) {
            return endlessFill( aFolder, ready, *cancel );
        } );

        // The program answers the request before it shuts down.
        std::cout << ws::ErrorCode_Name( answer.code() ) << " " << answer.message() << std::endl;
        ZvrJoinLibraryCopyThreads();
        std::cout << "ended through the destructors" << std::endl;
        return 0;
    }
    else
    {
        std::fprintf( stderr, "usage: ostrel-fill-child hold <copy> <ready-file> <owner>\n"
                              "       ostrel-fill-child abandon <copy> <ready-file>\n" );
        return 2;
    }

    std::cout << ws::ErrorCode_Name( answer.code() ) << " " << answer.message() << std::endl;
    return 0;
}
