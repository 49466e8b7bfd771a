"""Making and measuring profiles: training, adding and removing models, held-out evaluation
with the exact cost-quality frontier, and calibrating the cost bias for a budget."""
