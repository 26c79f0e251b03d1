"""Station captures and the simulated station behind `qxgate-sim`."""
