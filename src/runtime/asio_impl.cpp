// The one translation unit that compiles Asio (separate compilation keeps it out of every other TU).
#include <boost/asio/impl/src.hpp>
