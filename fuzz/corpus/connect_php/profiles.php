<?php define('SERVEUR','plav');
if (SERVEUR == "PLAV") { define('DBUSER','plav_u'); define('DBNAME','plav_n'); } else { define('DBUSER','loc_u'); define('DBNAME','loc_n'); }