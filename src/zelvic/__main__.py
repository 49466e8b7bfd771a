from zelvic.cli import main

raise SystemExit(main())
