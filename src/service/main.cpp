#include "data_folder.h"
#include "logger.h"

int main() {
    nodeward::logger::set_up_logging(nodeward::data_folder());
    return 0;
}
