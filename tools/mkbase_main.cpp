// velmo-mkbase: makes the signature base (see velmo-mkbase --help).
#include "mkbase.h"

int main(int argc, char** argv) {
  return velmo_mkbase::Main(argc, argv);
}
