// Boost.URL is compiled from its headers once, here, for every module that parses URLs.
#include <boost/url/src.hpp>
