// Compiles this library once for the whole program (its separate-compilation
// mode is switched on for every target), instead of in every file that uses it.
#include <boost/asio/impl/src.hpp>
