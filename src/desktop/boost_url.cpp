// Boost.URL compiled into the program (its documented header-only use): the bridge reads request
// targets, queries and cookies with it.
#include <boost/url/src.hpp>
