#include "desktop/app.hpp"

int main() { return kestrune::desktop::run_app(); }
