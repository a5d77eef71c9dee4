// Beast's compiled part for the tool, used only when the network library does
// not carry it (see CMakeLists.txt).
#include <boost/beast/src.hpp>
