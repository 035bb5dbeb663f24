namespace solvane {}
