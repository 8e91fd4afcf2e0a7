// Asio's and Beast's own non-template code (sockets, reactor, scheduler, HTTP field tables) and
// Beast's request and response parsers, compiled once for every program that speaks HTTP through
// them. Header-only, each unit that includes them compiles that code again; with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (set by hly_asio for the
// units that link it) they see declarations and this unit holds the definitions.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
