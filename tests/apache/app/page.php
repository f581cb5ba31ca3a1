<?php
// Page of included files only: what the loader costs per request.
declare(strict_types=1);

require __DIR__ . '/lib/digest.php';
require __DIR__ . '/lib/Catalog.php';
require __DIR__ . '/lib/render.php';

ob_start();
zq_render_catalog(new Catalog(zq_page_number()));
zq_finish(ob_get_clean());
