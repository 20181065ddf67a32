// QXUKeyManager: the only program that talks to the bank's USB keys; shows the customer's windows.
#include "app/app_main.h"

int main(int argc, char** argv) { return qx::app::RunManager(argc, argv); }
