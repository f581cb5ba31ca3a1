<?php
// phpinfo() of the server, which must not show either password.
phpinfo();
