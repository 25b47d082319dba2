"""Stand-ins for what a plant has and a developer's machine lacks.

- :mod:`.historian` and :mod:`.historian_store`: a historian that speaks the
  plant historian's HTTP API over a SQLite store of point samples
  (``quorvel-historian``);
- :mod:`.demo_plant`: a synthetic plant with faults placed in it;
- :mod:`.demo`: the demonstration that puts that plant through the module's
  driver and the product (``quorvel-demo``).

Nothing of the product (``quorvel_services``) imports them; they use the
product as a user would. Their failures share the product's root,
``quorvel_services.errors.QuorvelError``.
"""
