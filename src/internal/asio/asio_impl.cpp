// The compiled part of Asio (with its TLS layer) and Beast, built once here.
// Every other unit sees their declarations only: the target defines the
// separate-compilation switches for everything that links it.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
