// roomhost: the room server program.
#include "newserver/console/RoomhostMain.h"

int main(int argc, char** argv) {
    return korvel::roomhost::Main(argc, argv);
}
