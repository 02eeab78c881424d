// The program's entry point: the desktop shell runs the application.
#include <iostream>

int main() {
    std::cerr << "erreur au lancement de Orvalis Manager : le shell de bureau n'est pas encore disponible"
              << std::endl;
    return 1;
}
